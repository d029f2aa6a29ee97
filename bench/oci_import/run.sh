#!/usr/bin/env bash
# OCI layout → docker-archive conversion, our converter against skopeo on the same layout, and
# the import of that layout into containerd and dockerd through the service's runtime backends.
#
# Makes an OCI layout of LAYERS gzip layers (TOTAL_MIB of uncompressed file data, half
# pseudo-random, half text), then converts it into a docker-archive file three ways, each under
# /usr/bin/time -v: ours into a file (one decompression per layer, tar headers patched
# afterwards), ours through the Sink interface into a file (two decompressions per layer, as the
# Docker load stream needs), and `skopeo copy oci:… docker-archive:…`. Prints wall time, MB/s of
# archive written, CPU time (user + system) and peak RSS of each, and checks that our archive and skopeo's hold the same
# manifest.json, config and layers.
#
# The import part starts a private containerd and a dockerd on it (vfs storage, no networking),
# each with its own root, state and socket under the work folder, and runs
# `oci_import_bench import containerd|docker` under /usr/bin/time -v: the backend's
# ImportOciImage (containerd: a temporary docker-archive and `ctr images import`; dockerd: the
# archive streamed into the image load), then a check that the runtime lists the tag. Prints the
# import's wall time, MB/s of layout read, CPU time and peak RSS of our process, and the peak
# RSS of its children (ctr) apart. Needs root.
#
#   bench/oci_import/run.sh [--no-convert | --no-import] [TOTAL_MIB] [LAYERS]   (default 1024 8)
#   ZARN_BUILD_DIR (default build-bench-oci/): a Release build, made here.
#   TMPDIR: where the layout, the archives and the runtimes' stores go (needs about
#   3.5 × TOTAL_MIB for the conversion; the import needs about 2 × TOTAL_MIB for containerd and,
#   as vfs copies every layer below the top, up to (LAYERS + 1) / 2 × TOTAL_MIB for dockerd).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="${ZARN_BUILD_DIR:-$root/build-bench-oci}"
convert=1
import=1
case "${1:-}" in
  --no-convert) convert=0; shift ;;
  --no-import) import=0; shift ;;
esac
total_mib="${1:-1024}"
layers="${2:-8}"
if ((convert)); then
  command -v skopeo >/dev/null || { echo "skopeo is missing: scripts/install-deps.sh" >&2; exit 1; }
fi
if ((import)); then
  for cmd in containerd ctr dockerd curl; do
    command -v "$cmd" >/dev/null || { echo "$cmd is missing: scripts/install-deps.sh" >&2; exit 1; }
  done
  ((EUID == 0)) || { echo "the import part starts containerd and dockerd: run as root" >&2; exit 1; }
fi
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing: scripts/install-deps.sh" >&2; exit 1; }

source "$root/bench/lib.sh"
bench_build "$build" oci_import_bench
tool="$build/bin/oci_import_bench"

work=$(mktemp -d "${TMPDIR:-/tmp}/bench_oci.XXXXXX")
daemon_pids=()
cleanup() {
  # dockerd first, then the containerd it runs on; each by its own pid.
  local i
  for ((i = ${#daemon_pids[@]} - 1; i >= 0; i--)); do
    kill "${daemon_pids[i]}" 2>/dev/null || true
    wait "${daemon_pids[i]}" 2>/dev/null || true
  done
  # dockerd bind-mounts its data root; a daemon that died hard may leave mounts behind.
  findmnt -rn -o TARGET | grep "^$work/" | sort -r | xargs -r umount -l || true
  rm -rf "$work"
}
trap cleanup EXIT
echo '{"default":[{"type":"insecureAcceptAnything"}]}' >"$work/policy.json"

start=$(date +%s.%N)
"$tool" make-layout "$work/oci" "$total_mib" "$layers"
printf 'layout: %s MiB in %s gzip layers, %s MiB stored, made in %.1f s\n' "$total_mib" "$layers" \
  "$(du -sm "$work/oci" | cut -f1)" "$(echo "$(date +%s.%N) - $start" | bc)"

tag=bench.example.com/oci/app:v1
if ((convert)); then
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
fi

((import)) || exit 0

# Polls the command after PID and LOG every 50 ms for up to 20 s while that daemon runs.
wait_ready() {
  local pid=$1 log=$2 i
  shift 2
  for ((i = 0; i < 400; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || { echo "daemon exited:" >&2; tail -20 "$log" >&2; exit 1; }
    sleep 0.05
  done
  echo "daemon not ready in 20 s:" >&2
  tail -20 "$log" >&2
  exit 1
}

ctd="$work/rt/ctd"
dkr="$work/rt/dkr"
mkdir -p "$ctd" "$dkr"
printf '%s\n' 'version = 2' "root = \"$ctd/root\"" "state = \"$ctd/state\"" \
  'disabled_plugins = ["io.containerd.grpc.v1.cri"]' '[grpc]' "  address = \"$ctd/containerd.sock\"" \
  >"$ctd/config.toml"
containerd --config "$ctd/config.toml" 2>"$ctd/log" &
daemon_pids+=($!)
wait_ready "$!" "$ctd/log" ctr --connect-timeout 1s -a "$ctd/containerd.sock" version
dockerd --data-root "$dkr/data" --exec-root "$dkr/exec" --pidfile "$dkr/dockerd.pid" \
  -H "unix://$dkr/docker.sock" --iptables=false --ip6tables=false --bridge=none \
  --storage-driver=vfs --containerd "$ctd/containerd.sock" 2>"$dkr/log" &
daemon_pids+=($!)
wait_ready "$!" "$dkr/log" curl -sf --unix-socket "$dkr/docker.sock" http://localhost/_ping

printf '\nimport of the %.0f MB layout through ImportOciImage:\n' \
  "$(echo "$(du -sb "$work/oci" | cut -f1) / 1000000" | bc -l)"
printf '%-12s %9s %9s %9s %12s %14s\n' runtime "wall s" "MB/s" "CPU s" "peak RSS MiB" "child RSS MiB"
for runtime in containerd docker; do
  # The backends' temporary files go to the work folder too.
  TMPDIR="$work" CONTAINERD_ADDRESS="$ctd/containerd.sock" DOCKER_HOST="unix://$dkr/docker.sock" \
    /usr/bin/time -v -o "$work/time.txt" "$tool" import "$runtime" "$work/oci" "$tag" \
    >"$work/out.txt" || { cat "$work/out.txt"; exit 1; }
  # figures WALL LAYOUT_BYTES SELF_CPU SELF_RSS_KIB CHILD_CPU CHILD_RSS_KIB
  read -r _ wall bytes cpu rss child_cpu child_rss < <(grep '^figures ' "$work/out.txt")
  printf '%-12s %9.2f %9.0f %9.2f %12.1f %14.1f\n' "$runtime" "$wall" \
    "$(echo "$bytes / 1000000 / $wall" | bc -l)" "$cpu" \
    "$(echo "$rss / 1024" | bc -l)" "$(echo "$child_rss / 1024" | bc -l)"
  total_wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$work/time.txt")
  total_rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  printf '%-12s whole process under time -v: %.2f s, max RSS %.1f MiB; children CPU %.2f s\n' \
    "" "$total_wall" "$(echo "$total_rss / 1024" | bc -l)" "$child_cpu"
done
