#!/usr/bin/env bash
# Offline package benchmark: zarn-package create writes a package of about 2 GiB (1.5 GiB of
# images as OCI layouts, 0.5 GiB of chart archives; data that does not compress), then
# unpackOfflinePackage (bench_package_unpack) checks and extracts it as the service does.
# Peer from the same run: `sha512sum` of the package plus `tar -xf` of it, the least any tool
# must do to check and extract such a file. Prints the time, MB/s and peak RSS of each step;
# the targets are a time within 1.5x of the peer and a peak RSS under 64 MiB. Exits non-zero
# when a step fails, the RSS limit is passed, or the package does not hold what was put in.
#
#   bench/package/run.sh [images-MiB [charts-MiB]]     (default 1536 512)
#   ZARN_BUILD_DIR=build-x bench/package/run.sh         (default build/; configured when missing)
#   BENCH_TMPDIR=/dev/shm bench/package/run.sh          (work folder; default /tmp)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${ZARN_BUILD_DIR:-$root/build}"
images_mib="${1:-1536}"
charts_mib="${2:-512}"
limit_kib=$((64 * 1024))
n_images=3
blob_mib=64
chart_mib=5

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j2 zarn-package bench_package_unpack >/dev/null

work=$(mktemp -d "${BENCH_TMPDIR:-/tmp}/zarn-bench-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/tmp" "$work/unpack" "$work/peer"

# Pseudo-random bytes at memory speed: AES-CTR over zeros, one key per file.
random_file() { # path MiB seed
  { openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$3")" -iv 0 -in /dev/zero 2>/dev/null ||
    true; } | head -c "$(($2 * 1024 * 1024))" >"$1"
}

# Signer: root -> intermediate -> signer, RSA 2048.
pki="$work/pki"
mkdir -p "$pki"
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n' >"$pki/ca.ext"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/root.key" -out "$pki/root.pem" \
  -subj /CN=bench-root -days 2 -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign 2>/dev/null
for name in int signer; do
  openssl req -newkey rsa:2048 -nodes -keyout "$pki/$name.key" -out "$pki/$name.csr" \
    -subj "/CN=bench-$name" 2>/dev/null
done
openssl x509 -req -in "$pki/int.csr" -CA "$pki/root.pem" -CAkey "$pki/root.key" \
  -CAcreateserial -out "$pki/int.pem" -days 2 -extfile "$pki/ca.ext" 2>/dev/null
openssl x509 -req -in "$pki/signer.csr" -CA "$pki/int.pem" -CAkey "$pki/int.key" \
  -CAcreateserial -out "$pki/signer.pem" -days 2 2>/dev/null

args=(create --cert "$pki/signer.pem" --key "$pki/signer.key" --bundle "$pki/int.pem")
seed=1
blobs_per_image=$((images_mib / n_images / blob_mib))
for i in $(seq "$n_images"); do
  layout="$work/in/image-$i"
  mkdir -p "$layout/blobs/sha256"
  echo '{"imageLayoutVersion":"1.0.0"}' >"$layout/oci-layout"
  echo '{"schemaVersion":2,"manifests":[]}' >"$layout/index.json"
  for b in $(seq "$blobs_per_image"); do
    random_file "$layout/blobs/sha256/$(printf '%064x' "$seed")" "$blob_mib" "$seed"
    seed=$((seed + 1))
  done
  args+=(--image "$layout=registry.example/bench/image-$i:1.0")
done
n_charts=$((charts_mib / chart_mib))
for c in $(seq "$n_charts"); do
  dir="$work/in/charts/chart-$c"
  mkdir -p "$dir/files"
  printf 'apiVersion: v2\nname: chart-%d\nversion: 1.0.%d\n' "$c" "$c" >"$dir/Chart.yaml"
  for f in $(seq "$chart_mib"); do random_file "$dir/files/data-$f.bin" 1 "$seed"; seed=$((seed + 1)); done
  tar -C "$work/in/charts" -cf - "chart-$c" | gzip -1 >"$work/in/chart-$c.tgz"
  rm -rf "$dir"
  args+=(--chart "$work/in/chart-$c.tgz")
done
args+=(--values "chart-1=$pki/ca.ext" -o "$work/package.tar")

# Runs a step under /usr/bin/time; sets step_s (wall seconds) and step_kib (peak RSS).
timed() {
  sync
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/step.out"
  read -r step_s step_kib <"$work/time"
}

load_before=$(cut -d' ' -f1 /proc/loadavg)
TMPDIR="$work/tmp" timed "$build/bin/zarn-package" "${args[@]}"
create_s=$step_s create_kib=$step_kib
bytes=$(stat -c %s "$work/package.tar")
left_create=$(find "$work/tmp" -type f | wc -l)

TMPDIR="$work/tmp" ZARN_DEPLOYMENT_ROOT_CERT="$pki/root.pem" \
  timed "$build/bin/bench_package_unpack" "$work/package.tar" "$work/unpack"
unpack_s=$step_s unpack_kib=$step_kib
read -r _ got_images got_charts <"$work/step.out"
left_unpack=$(find "$work/tmp" -type f | wc -l)
cmp -s "$work/in/chart-$n_charts.tgz" "$work/unpack/charts/chart-$n_charts.tgz" && same=yes || same=no
rm -rf "$work/unpack"

timed sha512sum "$work/package.tar"
sha_s=$step_s
timed tar -xf "$work/package.tar" -C "$work/peer"
tar_s=$step_s tar_kib=$step_kib
peer_s=$(awk -v a="$sha_s" -v b="$tar_s" 'BEGIN {printf "%.2f", a + b}')

mbps() { awk -v b="$bytes" -v s="$1" 'BEGIN {printf "%.0f", (s > 0 ? b / s / 1e6 : 0)}'; }
ratio() { awk -v a="$1" -v b="$peer_s" 'BEGIN {printf "%.2f", a / b}'; }
echo "offline package: $(awk -v b="$bytes" 'BEGIN {printf "%.2f", b / 1073741824}') GiB" \
  "($n_images images of ${blobs_per_image}x${blob_mib} MiB, $n_charts charts of ${chart_mib} MiB)" \
  "in ${BENCH_TMPDIR:-/tmp}; load average before: $load_before; build: $build"
echo "  create (zarn-package):      ${create_s} s, $(mbps "$create_s") MB/s, peak RSS ${create_kib} KiB, ratio to peer $(ratio "$create_s")"
echo "  unpack (unpackOfflinePackage): ${unpack_s} s, $(mbps "$unpack_s") MB/s, peak RSS ${unpack_kib} KiB, ratio to peer $(ratio "$unpack_s")"
echo "  peer (sha512sum + tar -xf): ${peer_s} s (${sha_s} + ${tar_s}), $(mbps "$peer_s") MB/s, tar peak RSS ${tar_kib} KiB"
echo "  unpacked: $got_images images, $got_charts charts; last chart identical: $same;" \
  "temporary files left: create $left_create, unpack $left_unpack"

status=0
((create_kib < limit_kib && unpack_kib < limit_kib)) || { echo "peak RSS over ${limit_kib} KiB" >&2; status=1; }
[[ "$got_images" == "$n_images" && "$got_charts" == "$n_charts" && "$same" == yes ]] ||
  { echo "the package does not hold what was put in" >&2; status=1; }
((left_create == 0 && left_unpack == 0)) || { echo "temporary files were left behind" >&2; status=1; }
for s in "$create_s" "$unpack_s"; do
  awk -v a="$s" -v b="$peer_s" 'BEGIN {exit !(a > 1.5 * b)}' && echo "note: a step is slower than 1.5x the peer"
done
exit $status
