#!/usr/bin/env bash
# Upload benchmark: a 2 GiB file sent as the multipart form file "packages" to the service's
# HTTP stack (bench_upload_server: server, router, form helpers), over loopback with curl.
# Prints the throughput and the server's peak resident memory (VmHWM), which must stay under
# 100 MiB: the form keeps at most 32 MiB of file content in memory and streams the rest to a
# temporary file. Exits non-zero when the upload fails or the memory bound is passed.
#
# The spilled file goes to a private folder under $BENCH_TMPDIR (default /tmp, the service's
# own default). Peer figure from the same run: dd writing the same amount into that folder,
# since a spilled upload cannot be faster than the temporary file's disk.
#
#   bench/upload.sh [size-in-MiB]          (default 2048)
#   ZARN_BUILD_DIR=build-x bench/upload.sh   (default build/; configured when missing)
#   BENCH_TMPDIR=/dev/shm bench/upload.sh    (temporary file in memory: the HTTP stack alone)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ZARN_BUILD_DIR:-$root/build}"
size_mib="${1:-2048}"
limit_kib=$((100 * 1024))

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" bench_upload_server >/dev/null

work=$(mktemp -d /tmp/zarn-bench-upload.XXXXXX)
spill=$(mktemp -d "${BENCH_TMPDIR:-/tmp}/zarn-bench-spill.XXXXXX")
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work" "$spill"
}
trap cleanup EXIT

# Sparse input: curl reads it at memory speed, so the server side is what is measured.
truncate -s "${size_mib}M" "$work/package.bin"

TMPDIR="$spill" "$build/bin/bench_upload_server" 127.0.0.1:0 >"$work/port" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
port=$(cat "$work/port")
[[ -n "$port" ]] || { echo "server did not start: $(cat "$work/server.log")" >&2; exit 1; }

load_before=$(cut -d' ' -f1 /proc/loadavg)
rss_before=$(awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status")
result=$(curl -sS --fail -H 'Expect:' -F "packages=@$work/package.bin;filename=package.bin" \
  -w '\n%{time_total} %{size_upload}' "http://127.0.0.1:$port/upload")
body=$(head -n1 <<<"$result")
read -r seconds uploaded < <(tail -n1 <<<"$result")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$server_pid/status")
# utime + stime of the server, in seconds: a figure that other load on the machine bends less.
ticks=$(getconf CLK_TCK)
server_cpu=$(awk -v t="$ticks" '{printf "%.2f", ($14 + $15) / t}' "/proc/$server_pid/stat")
leftover=$(find "$spill" -type f | wc -l)

read -r dd_seconds dd_cpu < <( { /usr/bin/time -f '%e %U %S' dd if=/dev/zero of="$spill/dd.bin" \
  bs=1M count="$size_mib" status=none; } 2>&1 | tail -n1 | awk '{printf "%s %.2f\n", $1, $2 + $3}')
rm -f "$spill/dd.bin"

expected="[\"package.bin:$((size_mib * 1024 * 1024)):file\"]"
mbps=$(awk -v b="$uploaded" -v s="$seconds" 'BEGIN {printf "%.0f", b / s / 1e6}')
dd_mbps=$(awk -v b="$((size_mib * 1024 * 1024))" -v s="$dd_seconds" 'BEGIN {printf "%.0f", b / s / 1e6}')
echo "upload ${size_mib} MiB as a multipart file over loopback, temporary file in ${BENCH_TMPDIR:-/tmp}"
echo "  time:            ${seconds} s"
echo "  throughput:      ${mbps} MB/s (load average before: ${load_before})"
echo "  server CPU:      ${server_cpu} s, $(awk -v b="$uploaded" -v c="$server_cpu" 'BEGIN {printf "%.0f", b / c / 1e6}') MB per CPU-second"
echo "  peer (dd into the same folder): ${dd_seconds} s (CPU ${dd_cpu} s), ${dd_mbps} MB/s; ratio upload/dd $(awk -v a="$mbps" -v b="$dd_mbps" 'BEGIN {printf "%.2f", a / b}')"
echo "  server RSS:      ${rss_before} KiB before, peak ${hwm} KiB (limit ${limit_kib} KiB)"
echo "  answer:          ${body}"
echo "  temporary files left after the request: ${leftover}"
echo "  log:             $(tail -n1 "$work/server.log")"

status=0
[[ "$body" == "$expected" ]] || { echo "unexpected answer, want $expected" >&2; status=1; }
((hwm < limit_kib)) || { echo "peak RSS ${hwm} KiB is over the limit" >&2; status=1; }
((leftover == 0)) || { echo "temporary files were left behind" >&2; status=1; }
exit $status
