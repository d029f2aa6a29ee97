#!/usr/bin/env bash
# Resolver benchmark: resolve_bench at 1x, 2x and 4x its sizes (1x: 20,000 chart versions, 300
# releases, 20 requested charts with dependencies three deep), from a Release build in its own
# folder. Prints each scale's figures, then the growth of both timings against 1x.
#
#   bench/resolve/run.sh [MIN_SECONDS]          (default 2: timing per figure and scale)
#   ZARN_BUILD_DIR (default build-bench-resolve/): the Release build, made here.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${ZARN_BUILD_DIR:-$root/build-bench-resolve}"
min_seconds="${1:-2}"

source "$root/bench/lib.sh"
bench_build "$build" resolve_bench
bench="$build/bench/resolve_bench"
[[ -x "$bench" ]] || bench="$build/bin/resolve_bench"

declare -A resolve_ms upgrade_ms
for scale in 1 2 4; do
  out=$("$bench" "$scale" "$min_seconds")
  echo "$out"
  resolve_ms[$scale]=$(awk '/^resolve:/ {print $2}' <<<"$out")
  upgrade_ms[$scale]=$(awk '/^upgrade:/ {print $2}' <<<"$out")
done
echo
printf "%-6s %14s %8s %14s %8s\n" scale "resolve ms CPU" growth "upgrade ms CPU" growth
for scale in 1 2 4; do
  printf "%-6s %14s %8s %14s %8s\n" "${scale}x" "${resolve_ms[$scale]}" \
    "$(awk -v a="${resolve_ms[$scale]}" -v b="${resolve_ms[1]}" 'BEGIN{printf "%.2fx", a / b}')" \
    "${upgrade_ms[$scale]}" \
    "$(awk -v a="${upgrade_ms[$scale]}" -v b="${upgrade_ms[1]}" 'BEGIN{printf "%.2fx", a / b}')"
done
echo "(linear growth doubles each step: 2x and 4x)"
