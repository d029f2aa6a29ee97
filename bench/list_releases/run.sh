#!/usr/bin/env bash
# Release listing benchmark: the service's list of deployed releases (Secret driver, all
# namespaces) against the Kubernetes API emulator on loopback (plain HTTP), after seeding
# RELEASES x REVISIONS release records. The emulator is Python: its list time is part of the
# figure, and the bench prints the bare API list beside ours to separate the two.
#
#   bench/list_releases/run.sh [RELEASES] [REVISIONS] [RUNS]      (default 1000 5 5)
#   ZARN_BUILD_DIR=build-x bench/list_releases/run.sh   (default build-bench/, a Release build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${ZARN_BUILD_DIR:-$root/build-bench}"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
fi
ninja -C "$build" -j2 list_releases_bench >/dev/null

work=$(mktemp -d /tmp/zarn-bench-list.XXXXXX)
emu_pid=""
cleanup() {
  if [[ -n "$emu_pid" ]]; then kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
/usr/bin/python3 "$root/tests/support/kube_emulator/kube_emulator.py" --port 0 \
  --ready-file "$work/ready" --kubeconfig "$work/kubeconfig" >"$work/emulator.out" 2>"$work/emulator.log" &
emu_pid=$!
for _ in $(seq 100); do [[ -s "$work/ready" ]] && break; sleep 0.1; done
[[ -s "$work/ready" ]] || { echo "the emulator did not start:" >&2; cat "$work/emulator.log" >&2; exit 1; }
"$build/bin/list_releases_bench" "$work/kubeconfig" "${1:-1000}" "${2:-5}" "${3:-5}"
