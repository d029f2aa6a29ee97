#!/usr/bin/env bash
# Helm rendering benchmark: a chart of 50 templates of about 200 lines (helpers through include,
# ranges over a 1000-item list, toYaml of a 1000-key map, Sprig functions throughout), written by
# gen_chart.py, rendered N times as Helm's engine renders a chart, by our function library and
# by Go's text/template with Sprig and Helm's functions (the reference program), alternating,
# three runs each. Both must produce the same output (size and SHA-256 are compared). Prints the
# best renders/s of each and the ratio ours/Go.
#
#   bench/tmpl_render/run.sh [N]                     (default 100)
#   ZARN_BUILD_DIR=build-x bench/tmpl_render/run.sh  (default build/; configured when missing)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="${ZARN_BUILD_DIR:-$root/build}"
n="${1:-100}"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j2 helm_chart_bench >/dev/null
bash "$root/tests/reference/build.sh" >/dev/null
chart=$(mktemp -d "${TMPDIR:-/tmp}/helm_bench_chart.XXXXXX")
trap 'rm -rf "$chart"' EXIT
python3 "$here/gen_chart.py" "$chart"

ours="$build/bin/helm_chart_bench"
peer="$root/build/bin/zarn-reference"
rate() { sed -E 's/.*: ([0-9.]+) renders\/s.*/\1/' <<<"$1"; }
best_ours=0
best_go=0
for run in 1 2 3; do
  a=$("$ours" "$chart" "$n")
  b=$("$peer" helm-bench "$chart" "$n")
  echo "run $run: ours: $a"
  echo "run $run: Go:   $b"
  if [[ "${a#*renders/s, }" != "${b#*renders/s, }" ]]; then
    echo "outputs differ" >&2
    exit 1
  fi
  best_ours=$(awk -v x="$(rate "$a")" -v y="$best_ours" 'BEGIN{print (x > y) ? x : y}')
  best_go=$(awk -v x="$(rate "$b")" -v y="$best_go" 'BEGIN{print (x > y) ? x : y}')
done
echo "output: ${a#*renders/s, }, the same for both"
echo "ours:  $best_ours renders/s"
echo "Go:    $best_go renders/s"
awk -v a="$best_ours" -v b="$best_go" 'BEGIN{printf "ratio ours/Go: %.2f\n", a / b}'
