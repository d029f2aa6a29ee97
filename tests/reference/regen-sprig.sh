#!/usr/bin/env bash
# Regenerates the golden answers of the Sprig and Helm function cases
# (tests/reference/golden/tmpl/sprig_cases.jsonl) with the Go reference program. The dates of
# the cases are shown in a fixed zone, which the C++ test uses too.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bash "$here/build.sh" >/dev/null
out="$here/golden/tmpl"
TZ=Europe/Berlin "$root/build/bin/zarn-reference" sprig-cases "$out/sprig_cases.txt" \
  >"$out/sprig_cases.jsonl"
echo "wrote $(wc -l <"$out/sprig_cases.jsonl") rows to tests/reference/golden/tmpl/sprig_cases.jsonl"
