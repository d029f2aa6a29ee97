#!/usr/bin/env bash
# Regenerates the golden answers of the template engine's core cases
# (tests/reference/golden/tmpl/core_cases.jsonl) with the Go reference program.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bash "$here/build.sh" >/dev/null
out="$here/golden/tmpl"
"$root/build/bin/zarn-reference" tmpl-cases "$out/core_cases.txt" >"$out/core_cases.jsonl"
echo "wrote $(wc -l <"$out/core_cases.jsonl") rows to tests/reference/golden/tmpl/core_cases.jsonl"
