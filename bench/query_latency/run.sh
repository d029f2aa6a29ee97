#!/usr/bin/env bash
# Query latency of the service binary (a Release build, started as a process) against nginx
# serving a generated 26 MB chart repository index with basic auth and the Kubernetes API
# emulator holding 200 Helm releases, all on loopback:
#
#   1. latency of POST .../repo/charts/operations/get-deployment (five charts that resolve, with
#      three dependency charts; every answer renders the eight charts, downloaded from nginx),
#      POST .../cluster/operations/get-upgrades and GET .../cluster/releases: CALLS calls each
#      (default 50) with the index cached, median and p99 as curl sees them and as the service
#      logs them, beside the emulator's bare list of the release Secrets;
#   2. wrk on GET .../cluster/releases with 2 and 64 connections (WRK_SECONDS each, default 10),
#      beside nginx serving the same answer from a static file with its access log on (buffered),
#      since the service logs every request of that route;
#   3. the first get-deployment after the index refresh period ran out (a second service with
#      ZARN_DEPLOYMENT_HELM_REPO_REFRESH_SECONDS=1), TRIALS times each (default 5): when nginx
#      serves a new index, and when it answers the conditional request with 304; the refresh time
#      the service logs and, from nginx's access log, the bytes of the index request both ways.
#
# Prints every trial, the summary against the targets, and the load average before and after.
#
#   bench/query_latency/run.sh [CALLS] [WRK_SECONDS] [TRIALS]
#   ZARN_BUILD_DIR=build-x bench/query_latency/run.sh   (default build-bench/, a Release build)
#   QUERY_LATENCY_REVISIONS=N: revisions per release in the cluster (default 1)
#   QUERY_LATENCY_KEEP=1: keep the work folder (logs, index, answers) for a look afterwards
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/bench/query_latency"
build="${ZARN_BUILD_DIR:-$root/build-bench}"
calls="${1:-50}"
wrk_seconds="${2:-10}"
trials="${3:-5}"
revisions="${QUERY_LATENCY_REVISIONS:-1}"
releases=200

for tool in nginx wrk curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
done
source "$root/bench/lib.sh"
bench_build "$build" zarn-deployment-service query_latency_seed

work=$(mktemp -d /tmp/zarn-bench-query.XXXXXX)
chmod 755 "$work"
service_pid=""
nginx_pid=""
stop_service() {
  if [[ -n "$service_pid" ]]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
  fi
}
cleanup() {
  stop_service
  if [[ -n "$nginx_pid" ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  stop_kube_emulator
  if [[ -n "${QUERY_LATENCY_KEEP:-}" ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# Milliseconds on stdin, one a line -> "median p99" (nearest rank: of 50 values the p99 is the
# largest).
stats() {
  sort -g | awk '{a[NR] = $1} END {
    r = int(NR * 0.99); if (r < NR * 0.99) r++
    printf "%.2f %.2f\n", a[int((NR + 1) / 2)], a[r]
  }'
}
# Go durations ("812.5µs", "41.2ms", "1.5s") on stdin -> milliseconds.
go_ms() {
  python3 -c '
import re, sys
scale = {"ns": 1e-6, "us": 1e-3, "\u00b5s": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4, "h": 3.6e6}
for line in sys.stdin:
    print("%.3f" % sum(float(n) * scale[u] for n, u in re.findall(r"([0-9.]+)(ns|us|\u00b5s|ms|s|m|h)", line)))
'
}

# CPU time (user and system) of a process so far, in milliseconds.
cpu_ms() {
  awk -v hz="$(getconf CLK_TCK)" '{sub(/^.*\) /, ""); printf "%.0f\n", ($12 + $13) * 1000 / hz}' "/proc/$1/stat"
}
# cpu_per DELTA_MS COUNT -> milliseconds per request
cpu_per() { awk -v d="$1" -v n="$2" 'BEGIN {printf "%.2f", d / n}'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# The repository and what the cluster holds.
python3 "$here/make_repo.py" "$work" 200 77 "$releases"
index="$work/www/repo/helm/index.yaml"
index_size=$(stat -c %s "$index")
mapfile -t request_charts <"$work/request.txt"
chmod -R a+rX "$work/www"
echo "ann:$(openssl passwd -apr1 secret)" >"$work/htpasswd"

# nginx: the repository (basic auth, every request logged at once with its bytes) and, on a
# second port, the static twin of the releases answer (access log buffered).
mkdir -p "$work/logs" "$work/static/api/v2/helm/cluster"
repo_port=$(free_port)
static_port=$(free_port)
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
  $temp_paths
  keepalive_requests 1000000;
  log_format bytes '\$request_uri \$status \$bytes_sent \$request_length';
  server {
    listen 127.0.0.1:$repo_port;
    access_log $work/logs/repo.log bytes;
    root $work/www;
    auth_basic "charts";
    auth_basic_user_file $work/htpasswd;
  }
  server {
    listen 127.0.0.1:$static_port;
    access_log $work/logs/static.log combined buffer=64k;
    location = /api/v2/helm/cluster/releases {
      root $work/static;
      default_type "application/json; charset=UTF-8";
      try_files /api/v2/helm/cluster/releases.json =404;
    }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" &
nginx_pid=$!
for _ in $(seq 200); do
  curl -sf -o /dev/null -u ann:secret "http://127.0.0.1:$repo_port/repo/helm/index.yaml" && break
  sleep 0.05
done

start_kube_emulator "$work"
emulator_url=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["url"])' "$work/ready.json")
"$build/bin/query_latency_seed" "$work/kubeconfig" "$work/releases.json" "$revisions"

# start_service NAME [VAR=VALUE...]: the service on a free port, its log in WORK/NAME.log.
base=""
service_log=""
start_service() {
  local name=$1
  shift
  local port
  port=$(free_port)
  service_log="$work/$name.log"
  mkdir -p "$work/$name/cache" "$work/$name/config" "$work/$name/data"
  env "KUBECONFIG=$work/kubeconfig" \
    "HELM_REPOSITORY_CACHE=$work/$name/cache" "HELM_CACHE_HOME=$work/$name/cache" \
    "HELM_CONFIG_HOME=$work/$name/config" "HELM_DATA_HOME=$work/$name/data" \
    "ZARN_DEPLOYMENT_SERVICE_DIRECT_ARTIFACTORY_URL=http://ann:secret@127.0.0.1:$repo_port/repo/" \
    "ZARN_DEPLOYMENT_SERVICE_CHART_REPO=helm" \
    "ZARN_DEPLOYMENT_SERVICE_LISTEN_ADDRESS=127.0.0.1:$port" "$@" \
    "$build/bin/zarn-deployment-service" 2>"$service_log" &
  service_pid=$!
  base="http://127.0.0.1:$port"
  wait_url "$base/api/v2/"
}

# The three queries: each prints "status seconds" and leaves the answer in WORK/answer.json.
deployment_form=()
for chart in "${request_charts[@]}"; do deployment_form+=(-F "charts=$chart"); done
query() {  # deployment | upgrades | releases
  local args
  case $1 in
    deployment) args=(-X POST "${deployment_form[@]}" "$base/api/v2/helm/repo/charts/operations/get-deployment") ;;
    upgrades) args=(-X POST -H 'Content-Type: application/json' --data '' "$base/api/v2/helm/cluster/operations/get-upgrades") ;;
    releases) args=("$base/api/v2/helm/cluster/releases") ;;
  esac
  curl -s -o "$work/answer.json" -w '%{http_code} %{time_total}\n' "${args[@]}"
}
# query_ok KIND: one query that must answer 200; prints its milliseconds.
query_ok() {
  local status seconds
  read -r status seconds < <(query "$1")
  if [[ $status != 200 ]]; then
    echo "$1: status $status" >&2
    head -c 2000 "$work/answer.json" >&2
    echo >&2
    tail -20 "$service_log" >&2
    exit 1
  fi
  awk -v s="$seconds" 'BEGIN {printf "%.3f\n", s * 1000}'
}

# ---------------------------------------------------------------------------------------------
# 1. Cached index.
start_service cached
cold_ms=$(query_ok deployment)
python3 - "$work/answer.json" <<'PY'
import json, sys
a = json.load(open(sys.argv[1]))
charts, deps = a["charts"], a["dependencyCharts"]
if not a["isResolved"] or len(charts) != 5 or not all(c["images"] for c in charts + deps):
    sys.exit("get-deployment did not resolve the five charts: %s" % json.dumps(a)[:2000])
print("get-deployment: resolved, %d charts and %d dependency charts, %d images" % (
    len(charts), len(deps), sum(len(c["images"]) for c in charts + deps)))
PY
query_ok releases >/dev/null
release_count=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' "$work/answer.json")
[[ $release_count == "$releases" ]] || { echo "the service lists $release_count releases, not $releases" >&2; exit 1; }
cp "$work/answer.json" "$work/static/api/v2/helm/cluster/releases.json"
chmod -R a+rX "$work/static"
answer_size=$(stat -c %s "$work/static/api/v2/helm/cluster/releases.json")
query_ok upgrades >/dev/null
upgrade_count=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1])).get("charts") or []))' "$work/answer.json")
echo "index.yaml $index_size bytes; cluster: $releases releases x $revisions revision(s); releases answer $answer_size bytes; get-upgrades answers $upgrade_count charts"
echo "first get-deployment (index download and load, 8 chart downloads): $cold_ms ms"

declare -A median p99 server_median server_p99 cpu_service cpu_emulator
route_name() {
  case $1 in
    deployment) echo "HelmRepoChartsGetDeployment" ;;
    upgrades) echo "HelmClusterGetUpgrades" ;;
    releases) echo "HelmClusterReleasesGet" ;;
  esac
}
for kind in deployment upgrades releases; do
  : >"$work/$kind.ms"
  logged_before=$(grep -c " $(route_name "$kind") " "$service_log" || true)
  service_cpu=$(cpu_ms "$service_pid")
  emulator_cpu=$(cpu_ms "$emu_pid")
  for _ in $(seq "$calls"); do query_ok "$kind" >>"$work/$kind.ms"; done
  cpu_service[$kind]=$(cpu_per "$(($(cpu_ms "$service_pid") - service_cpu))" "$calls")
  cpu_emulator[$kind]=$(cpu_per "$(($(cpu_ms "$emu_pid") - emulator_cpu))" "$calls")
  read -r median[$kind] p99[$kind] < <(stats <"$work/$kind.ms")
  grep " $(route_name "$kind") " "$service_log" | tail -n +"$((logged_before + 1))" |
    awk '{print $6}' | go_ms >"$work/$kind.server.ms"
  read -r server_median[$kind] server_p99[$kind] < <(stats <"$work/$kind.server.ms")
  echo "$kind, $calls calls (ms): $(tr '\n' ' ' <"$work/$kind.ms")"
done
: >"$work/api.ms"
for _ in $(seq "$calls"); do
  curl -s -o /dev/null -w '%{time_total}\n' "$emulator_url/api/v1/secrets?labelSelector=owner%3Dhelm" |
    awk '{printf "%.3f\n", $1 * 1000}' >>"$work/api.ms"
done
read -r api_median api_p99 < <(stats <"$work/api.ms")
if (($(grep -c "Helm repo refreshed\|Helm repo unchanged" "$service_log") != 1)); then
  echo "warning: the index was refreshed during the cached calls" >&2
fi

# ---------------------------------------------------------------------------------------------
# 2. wrk on the releases route beside nginx's static file.
run_wrk() {  # connections url [PID...] -> "requests/s p99 errors [CPU ms per request of PID...]"
  local connections=$1 url=$2
  shift 2
  local before=() pid
  for pid in "$@"; do before+=("$(cpu_ms "$pid")"); done
  local out
  out=$(wrk -t2 -c"$connections" -d"${wrk_seconds}s" --timeout 30s --latency "$url")
  local rps p99 errors requests i
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  errors=$(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr -s ' ' | paste -sd';' | tr ' ' '_')
  local cpu=()
  for i in "${!before[@]}"; do
    cpu+=("$(cpu_per "$(($(cpu_ms "${@:i+1:1}") - before[i]))" "$requests")")
  done
  echo "$rps $p99 ${errors:-none} ${cpu[*]}"
}
[[ "$(curl -s "http://127.0.0.1:$static_port/api/v2/helm/cluster/releases" | cmp - "$work/static/api/v2/helm/cluster/releases.json" && echo same)" == same ]] ||
  { echo "nginx does not serve the releases answer" >&2; exit 1; }
declare -A wrk_ours wrk_nginx
echo
echo "wrk -t2 on GET /api/v2/helm/cluster/releases, ${wrk_seconds} s per run; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for c in 2 64; do
  wrk_ours[$c]=$(run_wrk "$c" "$base/api/v2/helm/cluster/releases" "$service_pid" "$emu_pid")
  wrk_nginx[$c]=$(run_wrk "$c" "http://127.0.0.1:$static_port/api/v2/helm/cluster/releases")
  echo "  $c connections: service ${wrk_ours[$c]}; nginx ${wrk_nginx[$c]}"
done
stop_service

# ---------------------------------------------------------------------------------------------
# 3. The first call after the refresh period, against a new index and against an unchanged one.
start_service refresh ZARN_DEPLOYMENT_HELM_REPO_REFRESH_SECONDS=1
query_ok deployment >/dev/null
cp "$index" "$work/index-orig.yaml"
# The last "Helm repo <word>" line of the service log: its duration in milliseconds.
refresh_took() {
  grep "Helm repo $1\. It took: " "$service_log" | tail -1 | sed 's/.*It took: \(.*\)\. Repo has.*/\1/' | go_ms
}
# The index requests nginx logged since line $1: "status bytes_sent request_length".
index_requests() {
  tail -n +"$(($1 + 1))" "$work/logs/repo.log" | awk '$1 ~ /index\.yaml$/ {print $2, $3, $4}'
}
: >"$work/changed.txt"
: >"$work/unchanged.txt"
alt="$work/index-alt.yaml"
for i in $(seq "$trials"); do
  # A new index: the other of the two files, renamed into place.
  cp "$alt" "$index.new" && mv "$index.new" "$index"
  [[ $alt == "$work/index-alt.yaml" ]] && alt="$work/index-orig.yaml" || alt="$work/index-alt.yaml"
  sleep 1.3
  lines=$(wc -l <"$work/logs/repo.log")
  ms=$(query_ok deployment)
  took=$(refresh_took refreshed)
  read -r status bytes request_bytes < <(index_requests "$lines" | tail -1)
  echo "changed index, trial $i: first call $ms ms, refresh $took ms, index request $status, $bytes bytes sent, $request_bytes bytes received"
  echo "$ms $took $bytes $request_bytes $status" >>"$work/changed.txt"

  sleep 1.3
  lines=$(wc -l <"$work/logs/repo.log")
  ms=$(query_ok deployment)
  took=$(refresh_took unchanged)
  read -r status bytes request_bytes < <(index_requests "$lines" | tail -1)
  echo "unchanged index, trial $i: first call $ms ms, refresh $took ms, index request $status, $bytes bytes sent, $request_bytes bytes received"
  echo "$ms $took $bytes $request_bytes $status" >>"$work/unchanged.txt"
done
[[ $(grep -c ' 304$' "$work/unchanged.txt") == "$trials" ]] || echo "warning: not every unchanged refresh was answered 304" >&2
[[ $(grep -c ' 200$' "$work/changed.txt") == "$trials" ]] || echo "warning: not every changed refresh downloaded the index" >&2
column_stats() { awk -v f="$1" '{print $f}' "$2" | stats; }
read -r changed_call_med changed_call_p99 < <(column_stats 1 "$work/changed.txt")
read -r changed_took_med changed_took_p99 < <(column_stats 2 "$work/changed.txt")
read -r unchanged_call_med unchanged_call_p99 < <(column_stats 1 "$work/unchanged.txt")
read -r unchanged_took_med unchanged_took_p99 < <(column_stats 2 "$work/unchanged.txt")
read -r unchanged_bytes_med unchanged_bytes_max < <(awk '{print $3 + $4}' "$work/unchanged.txt" | stats)
read -r changed_bytes_med _ < <(awk '{print $3 + $4}' "$work/changed.txt" | stats)
stop_service

# ---------------------------------------------------------------------------------------------
verdict() {  # value limit -> met / not met
  awk -v v="$1" -v l="$2" 'BEGIN {print (v < l) ? "met" : "NOT met"}'
}
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "latency in ms, client (curl) and server (the service's log line); $calls calls, p99 = nearest rank"
printf '%-46s %9s %9s %9s %9s  %-12s %s\n' metric median p99 "srv med" "srv p99" target verdict
row() {  # name median p99 server-median server-p99 target-text limit(or -) value-for-verdict
  local v="-"
  [[ $7 != - ]] && v=$(verdict "$8" "$7")
  printf '%-46s %9s %9s %9s %9s  %-12s %s\n' "$1" "$2" "$3" "$4" "$5" "$6" "$v"
}
row "get-deployment, 5 charts, cached index" "${median[deployment]}" "${p99[deployment]}" \
  "${server_median[deployment]}" "${server_p99[deployment]}" "< 50 median" 50 "${median[deployment]}"
row "get-upgrades, $releases releases" "${median[upgrades]}" "${p99[upgrades]}" \
  "${server_median[upgrades]}" "${server_p99[upgrades]}" "< 300" 300 "${median[upgrades]}"
row "releases list, $releases releases" "${median[releases]}" "${p99[releases]}" \
  "${server_median[releases]}" "${server_p99[releases]}" "-" - -
row "(emulator's bare list of the Secrets)" "$api_median" "$api_p99" - - "-" - -
row "first call after refresh, index changed" "$changed_call_med" "$changed_call_p99" - - "-" - -
row "  refresh itself (service log), changed" "$changed_took_med" "$changed_took_p99" - - "-" - -
row "first call after refresh, 304" "$unchanged_call_med" "$unchanged_call_p99" - - "-" - -
row "  refresh itself (service log), 304" "$unchanged_took_med" "$unchanged_took_p99" - - "< 5" 5 "$unchanged_took_med"
printf '%-46s %9s %9s %9s %9s  %-12s %s\n' "  index request bytes (sent+received), 304" \
  "$unchanged_bytes_med" "$unchanged_bytes_max" - - "< 1024" "$(verdict "$unchanged_bytes_max" 1024)"
printf '%-46s %9s\n' "  index request bytes (sent+received), changed" "$changed_bytes_med"
echo "CPU per call (ms), service / emulator: get-deployment ${cpu_service[deployment]} / ${cpu_emulator[deployment]}, get-upgrades ${cpu_service[upgrades]} / ${cpu_emulator[upgrades]}, releases ${cpu_service[releases]} / ${cpu_emulator[releases]}"
echo
echo "wrk, GET /api/v2/helm/cluster/releases ($answer_size-byte answer), requests/s and p99:"
printf '%-12s %-40s %-40s %s\n' connections "zarn-deployment-service" "nginx (static file, access log)" "ratio ours/nginx"
for c in 2 64; do
  read -r our_rps our_p99 our_err our_cpu emu_cpu <<<"${wrk_ours[$c]}"
  read -r ng_rps ng_p99 ng_err <<<"${wrk_nginx[$c]}"
  ratio=$(awk -v a="$our_rps" -v b="$ng_rps" 'BEGIN {printf "%.4f", a / b}')
  printf '%-12s %-40s %-40s %s\n' "$c" "$our_rps req/s, p99 $our_p99" "$ng_rps req/s, p99 $ng_p99" "$ratio"
  [[ $our_err == none && $ng_err == none ]] || echo "  errors: service $our_err; nginx $ng_err"
  echo "  CPU per request of the service: $our_cpu ms, of the emulator answering it: $emu_cpu ms"
done
