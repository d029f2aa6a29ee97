#!/usr/bin/env bash
# Regenerates the input tables and golden answers of the semantic-version library
# (tests/reference/golden/semver/) with the Go reference program.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bash "$here/build.sh" >/dev/null
ref="$root/build/bin/zarn-reference"
out="$here/golden/semver"
mkdir -p "$out"
"$ref" semver-tables "$out"
"$ref" semver-versions "$out/versions.txt" >"$out/versions.jsonl"
"$ref" semver-compare "$out/versions.txt" >"$out/compare.jsonl"
"$ref" semver-constraints "$out/constraints.txt" >"$out/constraints.jsonl"
"$ref" semver-constraints "$out/ranges.txt" >"$out/ranges.jsonl"
"$ref" semver-check "$out/check-versions.txt" "$out/constraints.txt" >"$out/check.jsonl"
"$ref" semver-big >"$out/big.jsonl"
for f in versions compare constraints ranges check big; do
  echo "wrote $(wc -l <"$out/$f.jsonl") rows to tests/reference/golden/semver/$f.jsonl"
done
