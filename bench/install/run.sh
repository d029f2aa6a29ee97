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

source "$root/bench/lib.sh"
bench_build "$build" install_bench

work=$(mktemp -d)
cleanup() {
  stop_kube_emulator
  rm -rf "$work"
}
trap cleanup EXIT
start_kube_emulator "$work" --tls "$work/pki" --auto-ready
"$build/bin/install_bench" "$work/kubeconfig" "$runs"
