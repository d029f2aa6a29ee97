#!/usr/bin/env bash
# Repository index benchmark: a generated 26 MB index.yaml (150 charts, 15,300 versions) served
# by nginx on loopback with basic auth, loaded by our client (download, parse, compact form) and
# by the Go reference program (net/http, then sigs.k8s.io/yaml strictly into the index structs),
# each in a fresh process, RUNS times (default 5). Prints every run and the medians of seconds,
# peak RSS and retained RSS, and the ratios ours/Go and ours/file size. Then the refresh of an
# unchanged index: a full load against a conditional GET that nginx answers 304, the median of
# RUNS processes of 5 refreshes each.
#
#   bench/repo_index/run.sh [RUNS]
#   ZARN_BUILD_DIR=build-x bench/repo_index/run.sh   (default build-bench/, a Release build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${ZARN_BUILD_DIR:-$root/build-bench}"
runs="${1:-5}"

for tool in nginx openssl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
done
source "$root/bench/lib.sh"
bench_build "$build" repo_index_bench
reference="$root/build/bin/zarn-reference"
[[ -x "$reference" ]] || bash "$root/tests/reference/build.sh" >/dev/null

work=$(mktemp -d /tmp/zarn-bench-repo.XXXXXX)
chmod 755 "$work"
nginx_pid=""
cleanup() {
  if [[ -n "$nginx_pid" ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www/charts" "$work/logs"
python3 "$root/bench/repo_index/generate_index.py" "$work/www/charts/index.yaml"
size=$(stat -c %s "$work/www/charts/index.yaml")
echo "ann:$(openssl passwd -apr1 secret)" >"$work/htpasswd"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
temp_paths="client_body_temp_path $work/client_body; proxy_temp_path $work/proxy;"
nginx -V 2>&1 | grep -q -- '--without-http_fastcgi_module' || temp_paths+=" fastcgi_temp_path $work/fastcgi;"
nginx -V 2>&1 | grep -q -- '--without-http_uwsgi_module' || temp_paths+=" uwsgi_temp_path $work/uwsgi;"
nginx -V 2>&1 | grep -q -- '--without-http_scgi_module' || temp_paths+=" scgi_temp_path $work/scgi;"
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  $temp_paths
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    auth_basic "charts";
    auth_basic_user_file $work/htpasswd;
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" &
nginx_pid=$!
url="http://127.0.0.1:$port/charts/index.yaml"
for _ in $(seq 200); do
  curl -sf -o /dev/null -u ann:secret "$url" && break
  sleep 0.05
done

field() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p"; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -A results
for side in ours go; do
  : >"$work/$side.txt"
  for i in $(seq "$runs"); do
    if [[ $side == ours ]]; then
      line=$("$build/bin/repo_index_bench" "$url" ann secret)
    else
      line=$("$reference" repo-index-bench "$url" ann secret)
    fi
    echo "$side run $i: $line"
    echo "$line" >>"$work/$side.txt"
  done
  for f in seconds peak_rss_kib retained_rss_kib; do
    results[$side.$f]=$(field "$f" <"$work/$side.txt" | median)
  done
done

echo
echo "index.yaml: $size bytes"
printf '%-6s %10s %14s %18s\n' side seconds peak_rss_kib retained_rss_kib
for side in ours go; do
  printf '%-6s %10s %14s %18s\n' "$side" "${results[$side.seconds]}" \
    "${results[$side.peak_rss_kib]}" "${results[$side.retained_rss_kib]}"
done
awk -v s="$size" -v ot="${results[ours.seconds]}" -v gt="${results[go.seconds]}" \
  -v op="${results[ours.peak_rss_kib]}" -v gp="${results[go.peak_rss_kib]}" \
  -v orr="${results[ours.retained_rss_kib]}" -v gr="${results[go.retained_rss_kib]}" 'BEGIN {
  printf "ours/go: seconds %.2f, peak RSS %.2f, retained RSS %.2f\n", ot/gt, op/gp, orr/gr
  printf "ours/file size: peak RSS %.2f, retained RSS %.2f\n", op*1024/s, orr*1024/s
}'

echo
: >"$work/refresh.txt"
for i in $(seq "$runs"); do
  line=$("$build/bin/repo_index_bench" refresh "$url" ann secret 5)
  echo "refresh run $i: $line"
  echo "$line" >>"$work/refresh.txt"
done
full=$(field full_seconds <"$work/refresh.txt" | median)
cond=$(field not_modified_seconds <"$work/refresh.txt" | median)
awk -v f="$full" -v c="$cond" 'BEGIN {
  printf "refresh of an unchanged index: full load %.4f s, conditional (304) %.6f s, full/conditional %.0fx\n", f, c, f/c
}'
