#!/usr/bin/env bash
# Regenerates the golden answers of the Docker image reference parser
# (tests/reference/golden/reference/) with the Go reference program.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bash "$here/build.sh" >/dev/null
mkdir -p "$here/golden/reference"
"$root/build/bin/zarn-reference" reference >"$here/golden/reference/reference.jsonl"
echo "wrote $(wc -l <"$here/golden/reference/reference.jsonl") rows to tests/reference/golden/reference/reference.jsonl"
