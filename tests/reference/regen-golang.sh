#!/usr/bin/env bash
# Regenerates the golang library's Unicode tables (src/platform/golang/unicode_tables.inc) and the
# goldens of its Unicode classes, quoting, paths and base64 with the Go reference program.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bash "$here/build.sh" >/dev/null
ref="$root/build/bin/zarn-reference"
golden="$here/golden/golang"
mkdir -p "$golden"
"$ref" golang-unicode-tables > "$root/src/platform/golang/unicode_tables.inc"
"$ref" golang-unicode-classes > "$golden/unicode_classes.txt"
"$ref" golang-quote > "$golden/quote.tsv"
"$ref" golang-path > "$golden/path.tsv"
"$ref" golang-base64 > "$golden/base64.tsv"
echo "regenerated src/platform/golang/unicode_tables.inc and $(ls "$golden" | wc -l) golden files"
