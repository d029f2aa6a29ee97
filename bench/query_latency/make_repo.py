#!/usr/bin/python3
"""Builds the chart repository and the cluster content of the query latency benchmark.

    make_repo.py WORK [CHARTS] [VERSIONS_PER_CHART] [RELEASES]   (default 200 77 200)

Runs bench/repo_index/generate_index.py (about 26 MB with the defaults) and gives every chart
version a deployment metadata block in its description (a JSON document on one line, as the
service reads it) in place of most of the generated prose, so that the index keeps its size:

  - chart 0 provides "platform";
  - the charts are in groups of five: the first of a group provides "cap-<group>" and requires
    "platform", the four others require "cap-<group>";
  - every chart provides "svc-<chart>" and deploys into namespace team-<group % 4>.

Writes, under WORK:
  www/repo/helm/index.yaml            the index
  index-alt.yaml                      the same index with another `generated` stamp (a changed
                                      index for the refresh measurement)
  www/repo/helm/charts/*.tgz          archives of every version of the charts that the
                                      get-deployment request needs (the five requested charts and
                                      the charts providing what they require)
  request.txt                         the five chart names of the get-deployment request
  releases.json                       RELEASES releases, one per chart, each at a version of the
                                      1.x line below the newest, with the chart's description
"""
import io
import json
import os
import subprocess
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "..", "repo_index", "generate_index.py")
METADATA_KEY = "deployment.zarn.io/metadata"
GROUP = 5
# Charts 6 to 9 need chart 5 ("cap-1"), chart 11 needs chart 10 ("cap-2"); both need chart 0.
REQUESTED = (6, 7, 8, 9, 11)
DOWNLOADABLE = (0, 5, 10) + REQUESTED


def is_prerelease(version):
    return "-" in version


def metadata_block(c, version):
    """The metadata block of chart number `c` at `version`."""
    group = c // GROUP
    provides = [{"name": "svc-%d" % c, "version": version}]
    requires = []
    if c == 0:
        provides.append({"name": "platform", "version": version})
    if c % GROUP == 0:
        provides.append({"name": "cap-%d" % group, "version": version})
        if c != 0:
            requires.append({"name": "platform", "version": "<2"})
    else:
        requires.append({"name": "cap-%d" % group, "version": ">=0.1.0 <2"})
    block = {"apiVersion": "v1", "namespace": "team-%d" % (group % 4),
             "deployOptions": {"order": 10 if c % GROUP == 0 else 20}, "provides": provides}
    if requires:
        block["requires"] = requires
    return block


def prose(description_lines):
    """The generated prose of a description: its one line, or the first and last lines of a
    literal block (the lines between them are the generator's own deployment block)."""
    first = description_lines[0][len("    description:"):].strip()
    if first != "|":
        return first
    return description_lines[1].strip() + " " + description_lines[-1].strip()


def rewrite_entry(entry, chart_number):
    """An index entry (its lines) with the description replaced; returns (lines, version,
    description text)."""
    version = next(line.split(":", 1)[1].strip() for line in entry
                   if line.startswith("    version:"))
    start = next(i for i, line in enumerate(entry) if line.startswith("    description:"))
    end = start + 1
    if entry[start].rstrip().endswith("|"):
        while end < len(entry) and entry[end].startswith("      "):
            end += 1
    old = entry[start:end]
    old_size = sum(len(line) for line in old)
    words = prose(old).split()
    # Helm reads a description as one line (its white space becomes blanks), so the block is
    # written as JSON on one line, the document's other key holding the prose. The block takes the
    # place of prose, down to ten words, so that the entry keeps its size.
    def text(summary):
        return json.dumps({METADATA_KEY: metadata_block(chart_number, version),
                           "summary": " ".join(summary)})
    summary = words[:10]
    size = len("    description: \n") + len(json.dumps(text(summary)))
    for w in words[10:]:
        size += len(w) + 1  # the words are plain letters: nothing to escape
        if size > old_size:
            break
        summary.append(w)
    description = text(summary)
    new = ["    description: %s\n" % json.dumps(description)]
    return entry[:start] + new + entry[end:], version, description


def write_chart(path, name, version, description):
    files = {
        "Chart.yaml": "apiVersion: v2\nname: %s\nversion: %s\ndescription: %s\n" % (
            name, version, json.dumps(description)),
        "values.yaml": "image:\n  repository: registry.example.com/%s\nreplicas: 2\n" % name,
        "templates/deployment.yaml":
            "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: {{ .Release.Name }}\n"
            "spec:\n  replicas: {{ .Values.replicas }}\n  template:\n    spec:\n"
            "      containers:\n      - name: app\n"
            "        image: \"{{ .Values.image.repository }}:{{ .Chart.Version }}\"\n",
        "templates/service.yaml":
            "apiVersion: v1\nkind: Service\nmetadata:\n  name: {{ .Release.Name }}\n"
            "spec:\n  ports:\n  - port: 80\n",
    }
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for rel, text in files.items():
            data = text.encode()
            info = tarfile.TarInfo("%s/%s" % (name, rel))
            info.size = len(data)
            info.mode = 0o644
            info.mtime = 1704067200
            tar.addfile(info, io.BytesIO(data))
    with open(path, "wb") as f:
        f.write(buf.getvalue())


def main():
    work = sys.argv[1]
    charts = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    per_chart = int(sys.argv[3]) if len(sys.argv) > 3 else 77
    releases = int(sys.argv[4]) if len(sys.argv) > 4 else 200
    if releases > charts:
        sys.exit("one release per chart: at most %d releases" % charts)
    if charts <= max(DOWNLOADABLE):
        sys.exit("at least %d charts" % (max(DOWNLOADABLE) + 1))
    repo = os.path.join(work, "www", "repo", "helm")
    os.makedirs(os.path.join(repo, "charts"), exist_ok=True)
    raw = os.path.join(work, "generated.yaml")
    subprocess.run([sys.executable, GENERATOR, raw, str(charts), str(per_chart)], check=True)

    names = []          # chart number -> name
    versions = {}       # chart number -> [(version, description)] in index order
    out_lines = []
    entry = None

    def flush():
        nonlocal entry
        if entry is None:
            return
        c = len(names) - 1
        lines, version, description = rewrite_entry(entry, c)
        versions.setdefault(c, []).append((version, description))
        out_lines.extend(lines)
        entry = None

    with open(raw) as f:
        for line in f:
            if line.startswith("  - "):
                flush()
                entry = [line]
            elif line.startswith("    "):
                entry.append(line)
            else:
                flush()
                if line.startswith("  ") and line.rstrip().endswith(":"):
                    names.append(line.strip()[:-1])
                out_lines.append(line)
    flush()
    os.remove(raw)

    index = "".join(out_lines)
    with open(os.path.join(repo, "index.yaml"), "w") as f:
        f.write(index)
    stamp = 'generated: "2024-06-01T10:00:00.000000000Z"'
    if stamp not in index:
        sys.exit("the generated index has no `generated` stamp")
    with open(os.path.join(work, "index-alt.yaml"), "w") as f:
        f.write(index.replace(stamp, 'generated: "2024-06-02T10:00:00.000000000Z"'))

    for c in DOWNLOADABLE:
        for version, description in versions[c]:
            write_chart(os.path.join(repo, "charts", "%s-%s.tgz" % (names[c], version)),
                        names[c], version, description)

    with open(os.path.join(work, "request.txt"), "w") as f:
        f.write("".join(names[c] + "\n" for c in REQUESTED))

    # Each release at a release (not pre-release) version of the 1.x line, below its newest, so
    # that an upgrade exists for every one; the version differs from chart to chart.
    records = []
    for c in range(releases):
        line = [(v, d) for v, d in versions[c] if v.startswith("1.") and not is_prerelease(v)]
        line.sort(key=lambda vd: tuple(int(x) for x in vd[0].split(".")))
        version, description = line[(c * 7) % (len(line) - 1)]
        records.append({"chart": names[c], "version": version, "description": description,
                        "release": names[c] + "-v1", "namespace": "team-%d" % (c // GROUP % 4)})
    with open(os.path.join(work, "releases.json"), "w") as f:
        json.dump(records, f)


main()
