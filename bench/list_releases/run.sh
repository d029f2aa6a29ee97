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
source "$root/bench/lib.sh"
bench_build "$build" list_releases_bench

work=$(mktemp -d /tmp/zarn-bench-list.XXXXXX)
cleanup() {
  stop_kube_emulator
  rm -rf "$work"
}
trap cleanup EXIT
start_kube_emulator "$work"
"$build/bin/list_releases_bench" "$work/kubeconfig" "${1:-1000}" "${2:-5}" "${3:-5}"
