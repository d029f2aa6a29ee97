#!/usr/bin/env bash
# Request-rate benchmark of the index route, GET /api/v2/, on loopback with wrk (10 s runs,
# 2 and 64 connections, --latency), side by side with nginx serving the same 8-byte answer
# ("index" as a JSON string and a newline) from a static file, in the same run. nginx runs with
# a private configuration and prefix in a temporary folder, on its own loopback port.
# Prints requests/s and the 99th-percentile latency of both, and the ratio ours/nginx.
#
#   bench/http_index.sh [seconds]             (default 10)
#   ZARN_BUILD_DIR=build-x bench/http_index.sh  (default build/; configured when missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ZARN_BUILD_DIR:-$root/build}"
seconds="${1:-10}"
source "$root/bench/lib.sh"

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
done
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" zarn-deployment-service >/dev/null

work=$(mktemp -d /tmp/zarn-bench-index.XXXXXX)
chmod 755 "$work"
service_pid=""
nginx_pid=""
cleanup() {
  for pid in "$service_pid" "$nginx_pid"; do
    if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT


# Our service.
service_port=$(free_port)
ZARN_DEPLOYMENT_SERVICE_LISTEN_ADDRESS="127.0.0.1:$service_port" \
  "$build/bin/zarn-deployment-service" 2>"$work/service.log" &
service_pid=$!
wait_url "http://127.0.0.1:$service_port/api/v2/"

# nginx with the same body as a static file.
nginx_port=$(free_port)
mkdir -p "$work/www/api/v2" "$work/logs"
printf '"index"\n' >"$work/www/api/v2/index.json"
chmod -R a+rX "$work/www"
temp_paths="client_body_temp_path $work/client_body; proxy_temp_path $work/proxy;"
nginx -V 2>&1 | grep -q -- '--without-http_fastcgi_module' || temp_paths+=" fastcgi_temp_path $work/fastcgi;"
nginx -V 2>&1 | grep -q -- '--without-http_uwsgi_module' || temp_paths+=" uwsgi_temp_path $work/uwsgi;"
nginx -V 2>&1 | grep -q -- '--without-http_scgi_module' || temp_paths+=" scgi_temp_path $work/scgi;"
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  $temp_paths
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/v2/ {
      root $work/www;
      default_type "application/json; charset=UTF-8";
      try_files /api/v2/index.json =404;
    }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" &
nginx_pid=$!
wait_url "http://127.0.0.1:$nginx_port/api/v2/"

ours=$(curl -s "http://127.0.0.1:$service_port/api/v2/")
theirs=$(curl -s "http://127.0.0.1:$nginx_port/api/v2/")
[[ "$ours" == "$theirs" ]] || { echo "answers differ: [$ours] [$theirs]" >&2; exit 1; }

run_wrk() {  # connections url -> "requests/s p99"
  local out
  out=$(wrk -t2 -c"$1" -d"${seconds}s" --latency "$2")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then
    echo "$out" | grep 'Non-2xx\|Socket errors' >&2
  fi
  echo "$rps $p99"
}

echo "GET /api/v2/ on loopback, wrk -t2, ${seconds} s per run; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %-34s %-34s %s\n' connections "zarn-deployment-service" "nginx (static file)" "ratio ours/nginx"
for c in 2 64; do
  read -r our_rps our_p99 < <(run_wrk "$c" "http://127.0.0.1:$service_port/api/v2/")
  read -r ng_rps ng_p99 < <(run_wrk "$c" "http://127.0.0.1:$nginx_port/api/v2/")
  ratio=$(awk -v a="$our_rps" -v b="$ng_rps" 'BEGIN {printf "%.2f", a / b}')
  printf '%-12s %-34s %-34s %s\n' "$c" "$our_rps req/s, p99 $our_p99" "$ng_rps req/s, p99 $ng_p99" "$ratio"
done
echo "service peak RSS: $(awk '/^VmHWM/ {print $2, $3}' "/proc/$service_pid/status")"
