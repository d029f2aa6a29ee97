#!/usr/bin/env bash
# Template engine benchmark (core language, no function sets): renders bench/tmpl_core/chart.tmpl (a chart-like set of
# defines, nested ranges over lists and maps, printf, index, comparisons and an include-like
# function) with bench/tmpl_core/values.json, N times per run, with our engine and with Go's
# text/template (the reference program), alternating, three runs each. Both must produce the
# same output (size and checksum are compared). Prints the best renders/s of each and the ratio
# ours/Go.
#
#   bench/tmpl_core/run.sh [N]                    (default 100)
#   ZARN_BUILD_DIR=build-x bench/tmpl_core/run.sh  (default build/; configured when missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${ZARN_BUILD_DIR:-$root/build}"
n="${1:-100}"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" bench_tmpl_core >/dev/null
bash "$root/tests/reference/build.sh" >/dev/null
ours="$build/bin/bench_tmpl_core"
peer="$root/build/bin/zarn-reference"
tmpl="$root/bench/tmpl_core/chart.tmpl"
data="$root/bench/tmpl_core/values.json"

best_ours=0
best_go=0
for run in 1 2 3; do
  a=$("$ours" "$tmpl" "$data" "$n")
  b=$("$peer" tmpl-bench "$tmpl" "$data" "$n")
  if [[ "${a#* bytes}" != "${b#* bytes}" ]]; then
    echo "outputs differ: ours: $a; Go: $b" >&2
    exit 1
  fi
  ra=$(awk '{print $2}' <<<"$a")
  rb=$(awk '{print $2}' <<<"$b")
  best_ours=$(awk -v x="$ra" -v y="$best_ours" 'BEGIN{print (x > y) ? x : y}')
  best_go=$(awk -v x="$rb" -v y="$best_go" 'BEGIN{print (x > y) ? x : y}')
done
echo "output: bytes ${a#* bytes }, the same for both"
echo "ours:  $best_ours renders/s"
echo "Go:    $best_go renders/s (text/template, $(go version | awk '{print $3}'))"
awk -v x="$best_ours" -v y="$best_go" 'BEGIN{printf "ratio ours/Go: %.2f\n", x / y}'
