#!/usr/bin/env bash
# Builds and runs the YAML index benchmark next to the Go reference program.
#   bench/yaml_index/run.sh [BUILD_DIR]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
[[ -x "$root/build/bin/zarn-reference" ]] || bash "$root/tests/reference/build.sh" >/dev/null
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j2 yaml_index_bench >/dev/null
"$build/bin/yaml_index_bench" run "$root/build/bin/zarn-reference"
