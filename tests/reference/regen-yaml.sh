#!/usr/bin/env bash
# Regenerates the YAML goldens (and, unless called with --goldens-only, the Unicode tables of the
# key order) with the Go reference program: yaml.v2 and sigs.k8s.io/yaml from Debian's Go packages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bash "$here/build.sh" >/dev/null
ref="$root/build/bin/zarn-reference"
golden="$here/golden/yaml"
for corpus in "$golden"/corpus*.txt; do
  "$ref" yaml-corpus "$corpus" > "${corpus%.txt}.golden"
done
if [[ "${1:-}" != "--goldens-only" ]]; then
  "$ref" yaml-unicode-tables > "$root/src/platform/yaml/unicode_tables.inc"
fi
echo "regenerated $(ls "$golden"/*.golden | wc -l) golden files"
