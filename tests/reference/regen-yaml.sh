#!/usr/bin/env bash
# Regenerates the YAML goldens with the Go reference program: yaml.v2 and sigs.k8s.io/yaml from
# Debian's Go packages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bash "$here/build.sh" >/dev/null
ref="$root/build/bin/zarn-reference"
golden="$here/golden/yaml"
for corpus in "$golden"/corpus*.txt; do
  "$ref" yaml-corpus "$corpus" > "${corpus%.txt}.golden"
done
echo "regenerated $(ls "$golden"/*.golden | wc -l) golden files"
