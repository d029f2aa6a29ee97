#!/usr/bin/env python3
"""Fails when an include points up the layers of src/.

platform/ never includes deployment/ or tools/; a folder of src/deployment/ includes only the
folders listed before it in src/deployment/README.md (each line "N. **folder** ...").
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
src = os.path.join(root, "src")
readme = open(os.path.join(src, "deployment", "README.md"), encoding="utf-8").read()
order = re.findall(r"^\d+\. \*\*([a-z_]+)\*\*", readme, re.M)
if not order:
    sys.exit("no layer order found in src/deployment/README.md")
rank = {name: i for i, name in enumerate(order)}
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

problems = []
for top, _, files in os.walk(src):
    for f in files:
        if not f.endswith((".h", ".cpp")):
            continue
        path = os.path.join(top, f)
        rel = os.path.relpath(path, src)
        parts = rel.split(os.sep)
        for inc in include.findall(open(path, encoding="utf-8").read()):
            target = inc.split("/")
            if parts[0] == "platform" and target[0] in ("deployment", "tools"):
                problems.append(f"{rel}: platform includes {inc}")
            if parts[0] == "base" and target[0] in ("platform", "deployment", "tools"):
                problems.append(f"{rel}: base includes {inc}")
            if parts[0] == "deployment" and target[0] == "tools":
                problems.append(f"{rel}: deployment includes {inc}")
            if parts[0] == "deployment" and target[0] == "deployment" and len(target) > 2:
                own, other = parts[1], target[1]
                if own not in rank:
                    problems.append(f"{rel}: folder {own} is not in src/deployment/README.md")
                elif other not in rank:
                    problems.append(f"{rel}: includes {inc} of a folder not in the README")
                elif rank[other] > rank[own]:
                    problems.append(f"{rel}: {own} includes {inc}, a layer above it")
for folder in sorted(os.listdir(os.path.join(src, "deployment"))):
    if os.path.isdir(os.path.join(src, "deployment", folder)) and folder not in rank:
        problems.append(f"src/deployment/{folder} is not in src/deployment/README.md")
if problems:
    print("\n".join(problems))
    sys.exit(1)
print(f"{len(order)} layers, no upward include")
