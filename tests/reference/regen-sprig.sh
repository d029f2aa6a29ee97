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

# zarn-chart tpl: each line of helm_tpl/cases.txt rendered by helm-render in that folder.
cd "$out/helm_tpl"
python3 - "$root/build/bin/zarn-reference" >cases.jsonl <<'PY'
import json, subprocess, sys
ref = sys.argv[1]
for line in open("cases.txt"):
    line = line.strip()
    if not line or line.startswith("#"):
        continue
    args = line.split()
    tmpl, values = args[0], []
    i = 1
    while i < len(args):
        if args[i] == "-f":
            values += [v for v in args[i + 1].split(",") if v]
            i += 2
        else:
            raise SystemExit("unexpected argument " + args[i])
    p = subprocess.run([ref, "helm-render", tmpl] + values, capture_output=True, text=True,
                       env={"TZ": "Europe/Berlin", "PATH": "/usr/bin:/bin"})
    print(json.dumps({"args": line, "stdout": p.stdout, "stderr": p.stderr, "exit": p.returncode}))
PY
echo "wrote $(wc -l <cases.jsonl) rows to tests/reference/golden/tmpl/helm_tpl/cases.jsonl"

# The names of both function maps.
"$root/build/bin/zarn-reference" func-names sprig >"$out/sprig_names.txt"
"$root/build/bin/zarn-reference" func-names helm >"$out/helm_names.txt"
echo "wrote $(wc -l <"$out/sprig_names.txt") Sprig and $(wc -l <"$out/helm_names.txt") Helm function names"
