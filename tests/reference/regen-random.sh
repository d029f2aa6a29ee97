#!/usr/bin/env bash
# Regenerates the random template cases (tests/reference/golden/tmpl/random_cases.txt, made by
# the Go reference program's seeded generator) and Go's answers to them (random_cases.jsonl), run
# the same way as the Sprig cases. The seed and the count are fixed so that the files only change
# when the generator does.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seed=1
count=3000
bash "$here/build.sh" >/dev/null
out="$here/golden/tmpl"
# A generator fault that makes a case allocate without bound fails here instead of taking the
# machine's memory.
ulimit -v 4000000
"$root/build/bin/zarn-reference" random-tmpl-cases "$seed" "$count" >"$out/random_cases.txt"
TZ=Europe/Berlin "$root/build/bin/zarn-reference" sprig-cases "$out/random_cases.txt" \
  >"$out/random_cases.jsonl"
echo "wrote $(wc -l <"$out/random_cases.jsonl") rows to tests/reference/golden/tmpl/random_cases.jsonl"
