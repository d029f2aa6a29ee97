#!/usr/bin/env bash
# OCI layout → docker-archive conversion: our converter against skopeo on the same layout.
#
# Makes an OCI layout of LAYERS gzip layers (TOTAL_MIB of uncompressed file data, half
# pseudo-random, half text), then converts it into a docker-archive file three ways, each under
# /usr/bin/time -v: ours into a file (one decompression per layer, tar headers patched
# afterwards), ours through the Sink interface into a file (two decompressions per layer, as the
# Docker load stream needs), and `skopeo copy oci:… docker-archive:…`. Prints wall time, MB/s of
# archive written, CPU time (user + system) and peak RSS of each, and checks that our archive and skopeo's hold the same
# manifest.json, config and layers.
#
#   bench/oci_import/run.sh [TOTAL_MIB] [LAYERS]        (default 1024 8)
#   ZARN_BUILD_DIR (default build-bench-oci/): a Release build, made here.
#   TMPDIR: where the layout and the archives go (needs about 3.5 × TOTAL_MIB).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="${ZARN_BUILD_DIR:-$root/build-bench-oci}"
total_mib="${1:-1024}"
layers="${2:-8}"
command -v skopeo >/dev/null || { echo "skopeo is missing: scripts/install-deps.sh" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing: scripts/install-deps.sh" >&2; exit 1; }

source "$root/bench/lib.sh"
bench_build "$build" oci_import_bench
tool="$build/bin/oci_import_bench"

work=$(mktemp -d "${TMPDIR:-/tmp}/bench_oci.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo '{"default":[{"type":"insecureAcceptAnything"}]}' >"$work/policy.json"

start=$(date +%s.%N)
"$tool" make-layout "$work/oci" "$total_mib" "$layers"
printf 'layout: %s MiB in %s gzip layers, %s MiB stored, made in %.1f s\n' "$total_mib" "$layers" \
  "$(du -sm "$work/oci" | cut -f1)" "$(echo "$(date +%s.%N) - $start" | bc)"

tag=bench.example.com/oci/app:v1
# label | output file | command
runs=(
  "ours (file)|$work/ours.tar|$tool convert $work/oci $tag $work/ours.tar file"
  "ours (sink)|$work/sink.tar|$tool convert $work/oci $tag $work/sink.tar sink"
  "skopeo|$work/skopeo.tar|skopeo --policy $work/policy.json copy -q oci:$work/oci docker-archive:$work/skopeo.tar:$tag"
)
printf '%-12s %9s %9s %9s %12s %13s\n' converter "wall s" "MB/s" "CPU s" "peak RSS MiB" "archive MiB"
for entry in "${runs[@]}"; do
  IFS='|' read -r label out cmd <<<"$entry"
  rm -f "$out"
  read -r -a argv <<<"$cmd"
  /usr/bin/time -v -o "$work/time.txt" "${argv[@]}" >/dev/null
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$work/time.txt")
  cpu=$(awk -F': ' '/User time|System time/ {s+=$2} END {print s}' "$work/time.txt")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  size=$(stat -c %s "$out")
  printf '%-12s %9.2f %9.0f %9.2f %12.1f %13.0f\n' "$label" "$wall" \
    "$(echo "$size / 1000000 / $wall" | bc -l)" "$cpu" \
    "$(echo "$rss / 1024" | bc -l)" "$(echo "$size / 1048576" | bc -l)"
done

cmp -s "$work/ours.tar" "$work/sink.tar" || { echo "file and sink archives differ" >&2; exit 1; }
# Same manifest.json, and the same bytes in every file it names.
python3 - "$work/ours.tar" "$work/skopeo.tar" <<'PY'
import hashlib, json, sys, tarfile
def read(path):
    files = {}
    with tarfile.open(path) as t:
        for m in t:
            if m.isfile():
                h = hashlib.sha256()
                f = t.extractfile(m)
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    h.update(chunk)
                files[m.name] = h.hexdigest()
                if m.name == "manifest.json":
                    files["manifest"] = json.loads(t.extractfile(m).read())
    return files
ours, theirs = read(sys.argv[1]), read(sys.argv[2])
if ours["manifest"] != theirs["manifest"]:
    sys.exit("manifest.json differs: %s vs %s" % (ours["manifest"], theirs["manifest"]))
m = theirs["manifest"][0]
for name in [m["Config"]] + m["Layers"]:
    if ours.get(name) != theirs.get(name):
        sys.exit("%s differs" % name)
print("our archive and skopeo's: same manifest.json, config and %d layers" % len(m["Layers"]))
PY
rm -f "$work"/*.tar
