#!/usr/bin/env bash
# Helm 3.16 is built with newer libraries than Debian's packages the goldens come from: Sprig
# 3.3.0 (with mergo 1.0.1 and xstrings 1.5.0) and semver 3.3.0. This script builds the reference
# program a second time with those versions, runs it over the committed case tables, and
# refreshes the two override lists with every answer that differs:
#   tests/reference/golden/tmpl/sprig_overrides.jsonl
#   tests/reference/golden/semver/overrides.jsonl
# Each entry keeps the Debian golden it replaces ("old"), the answer under Helm 3.16's versions
# ("new") and a reason. Reasons of Sprig entries are written by hand: an entry without one is
# written with reason "" and fails the golden test until it is explained. Semver reasons follow
# from the file (see below) and are checked against the input.
#
# Usage: regen-helm316-overrides.sh SEMVER_DIR SPRIG_DIR MERGO_DIR XSTRINGS_DIR
# with the sources of Masterminds/semver v3.3.0, Masterminds/sprig v3.3.0, dario.cat/mergo
# v1.0.1 and huandu/xstrings v1.5.0 (for example `git archive <tag> | tar -x -C DIR` of each).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ $# -eq 4 ] || { sed -n 2,16p "$0" >&2; exit 2; }
abs() { (cd "$1" && pwd); }
semver=$(abs "$1") sprig=$(abs "$2") mergo=$(abs "$3") xstrings=$(abs "$4")
work="$root/build/reference-helm316"
mkdir -p "$work"
ZARN_REF_GOPATH="$work/gopath" ZARN_REF_OUT="$work/zarn-reference" \
  ZARN_REF_REPLACE="github.com/Masterminds/semver/v3=$semver github.com/Masterminds/sprig/v3=$sprig dario.cat/mergo=$mergo github.com/huandu/xstrings=$xstrings" \
  bash "$here/build.sh" >/dev/null
ref="$work/zarn-reference"

sv="$here/golden/semver"
"$ref" semver-versions "$sv/versions.txt" >"$work/versions.jsonl"
"$ref" semver-compare "$sv/versions.txt" >"$work/compare.jsonl"
"$ref" semver-constraints "$sv/constraints.txt" >"$work/constraints.jsonl"
"$ref" semver-constraints "$sv/ranges.txt" >"$work/ranges.jsonl"
"$ref" semver-check "$sv/check-versions.txt" "$sv/constraints.txt" >"$work/check.jsonl"
"$ref" semver-big >"$work/big.jsonl"
TZ=Europe/Berlin "$ref" sprig-cases "$here/golden/tmpl/sprig_cases.txt" >"$work/sprig_cases.jsonl"

python3 - "$here/golden" "$work" <<'PY'
import json, re, sys
golden, work = sys.argv[1], sys.argv[2]

def rows(path):
    with open(path) as f:
        return [json.loads(l) for l in f if l.strip()]

# Semver: the versions differ in how "A - B" is rewritten (3.3.0 ends ">= A, <= B" with a
# space) and in the order of StrictNewVersion's checks (3.3.0 checks pre-release and metadata
# before the numbers).
RANGE = ("semver 3.3.0 rewrites a hyphen range \"A - B\" as \">= A, <= B \" with a trailing "
         "space, so what follows the range stays apart from its upper bound")
STRICT = ("semver 3.3.0's StrictNewVersion checks pre-release and metadata before the "
          "numbers, so their errors come first")
KEYS = {"versions": ["input"], "compare": ["a", "b"], "constraints": ["input"],
        "ranges": ["input"], "check": ["constraint", "version"],
        "big": ["kind", "prefix", "unit", "count", "tail"]}
out = []
for name, keys in KEYS.items():
    key = lambda row: json.dumps([row[k] for k in keys])
    # semver-check leaves out constraints that do not parse, so 3.3.0 may answer more rows.
    new = {key(n): n for n in rows(f"{work}/{name}.jsonl")}
    for i, o in enumerate(rows(f"{golden}/semver/{name}.jsonl")):
        n = new.get(key(o))
        if n == o:
            continue
        text = "\n".join(v for v in o.values() if isinstance(v, str))
        if n is None:
            sys.exit(f"no 3.3.0 answer for {name}.jsonl line {i + 1}")
        if name == "versions" and o["new"] == n["new"]:
            reason = STRICT
        elif name != "versions" and re.search(r"\s-\s", text):
            reason = RANGE
        else:
            sys.exit(f"unexplained semver difference in {name}.jsonl line {i + 1}")
        out.append({"file": f"{name}.jsonl", "line": i + 1, "reason": reason, "old": o, "new": n})
with open(f"{golden}/semver/overrides.jsonl", "w") as f:
    for e in out:
        f.write(json.dumps(e, ensure_ascii=False, sort_keys=True) + "\n")
print(f"{len(out)} semver overrides")

path = f"{golden}/tmpl/sprig_overrides.jsonl"
try:
    reasons = {e["name"]: e["reason"] for e in rows(path)}
except FileNotFoundError:
    reasons = {}
out = []
for o, n in zip(rows(f"{golden}/tmpl/sprig_cases.jsonl"), rows(f"{work}/sprig_cases.jsonl")):
    assert o["name"] == n["name"]
    if o != n:
        out.append({"name": o["name"], "reason": reasons.get(o["name"], ""),
                    "old": {"out": o["out"], "err": o["err"]},
                    "new": {"out": n["out"], "err": n["err"]}})
with open(path, "w") as f:
    for e in out:
        f.write(json.dumps(e, ensure_ascii=False, sort_keys=True) + "\n")
print(f"{len(out)} Sprig overrides, {sum(1 for e in out if not e['reason'])} without a reason")
PY
