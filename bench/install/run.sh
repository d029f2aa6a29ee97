#!/usr/bin/env bash
# Install, upgrade and uninstall of a 40-object chart against the kube emulator (TLS, token),
# RUNS times each (default 20): milliseconds and API requests per action.
#
#   bench/install/run.sh [RUNS]
#   ZARN_BUILD_DIR (default build-bench-install/): a Release build, made here.
# No peer is timed: Helm itself is not installed on this machine. The emulator is Python, so
# the figures are dominated by its answers; the request counts are the portable figure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="${ZARN_BUILD_DIR:-$root/build-bench-install}"
runs="${1:-20}"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
fi
ninja -C "$build" -j2 install_bench >/dev/null

work=$(mktemp -d)
emu_pid=""
cleanup() {
  [[ -n "$emu_pid" ]] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
/usr/bin/python3 "$root/tests/support/kube_emulator/kube_emulator.py" --port 0 \
  --ready-file "$work/ready.json" --kubeconfig "$work/kubeconfig" --tls "$work/pki" \
  --auto-ready >/dev/null 2>"$work/emulator.stderr" &
emu_pid=$!
for _ in $(seq 200); do [[ -f "$work/ready.json" ]] && break; sleep 0.05; done
[[ -f "$work/ready.json" ]] || { cat "$work/emulator.stderr" >&2; exit 1; }
"$build/bin/install_bench" "$work/kubeconfig" "$runs"
