#!/usr/bin/env bash
# Lints the API description docs/openapi.yaml: @redocly/cli (installed from the npm registry into
# build/npm on first use, one pinned version) with the rules of docs/redocly.yaml, then the
# project's own structural checks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="${ZARN_NPM_DIR:-$root/build/npm}"
version=2.83.0
cli="$dir/node_modules/.bin/redocly"
if [[ ! -x "$cli" ]] ||
  ! grep -q "\"version\": \"$version\"" "$dir/node_modules/@redocly/cli/package.json"; then
  mkdir -p "$dir"
  npm install --silent --no-audit --no-fund --prefix "$dir" "@redocly/cli@$version"
fi
# The CLI would otherwise ask its telemetry service and print its banner.
REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true \
  "$cli" lint --config "$root/docs/redocly.yaml" "$root/docs/openapi.yaml"
/usr/bin/python3 "$root/tests/openapi/check_openapi.py" lint "$root/docs/openapi.yaml"
