#!/usr/bin/env bash
# Whole-process render benchmark: `zarn-chart template` against Helm 3.16.1's own `helm
# template` (helmref), each run RUNS times as a fresh process (hyperfine, no shell) on
#   - the fixture parent chart of the template command's tests (sub-charts, hooks, helpers;
#     PARENT_CHART to change it),
#   - bitnami/wordpress, whose mariadb, memcached and common sub-charts are packed archives
#     with their own common inside,
#   - prometheus-community/kube-prometheus-stack, large (rules, dashboards, 5 sub-charts).
# Before timing, each program renders the chart once and the outputs are compared; a chart our
# program cannot render is timed for helmref only and reported as such. Prints renders/s of
# each from the mean and from the median run time, the ratios ours/Helm, and the ratio of
# Helm's CPU time (user + system) per run to ours.
#
#   HELMREF=/path/to/helmref bench/render/run.sh [RUNS]        (default 200)
#   ZARN_BUILD_DIR (default build-bench-render/): a Release build of zarn-chart, made here.
# helmref is built by the helmref tools' build.sh with HELMREF_KUBE_VERSION=1.31
# HELMREF_HELM_VERSION=v3.16.1, as for the goldens.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="${ZARN_BUILD_DIR:-$root/build-bench-render}"
runs="${1:-200}"
helmref="${HELMREF:?set HELMREF to a helmref binary (Helm 3.16.1 helm template)}"
command -v hyperfine >/dev/null || { echo "hyperfine is missing: scripts/install-deps.sh" >&2; exit 1; }

source "$root/bench/lib.sh"
bench_build "$build" zarn-chart
zarn="$build/bin/zarn-chart"

public="$root/tests/fixtures/helm/public"
# The template command's own fixture parent chart once it is there, else the engine's.
parent="$root/tests/fixtures/helm/template/shop"
[[ -d "$parent" ]] || parent="$root/tests/fixtures/helm/engine/parent"
parent="${PARENT_CHART:-$parent}"
work=$(mktemp -d "${TMPDIR:-/tmp}/bench_render.XXXXXX")
trap 'rm -rf "$work"' EXIT

# label | folder to run in | arguments after "template"
cases=(
  "parent|$(dirname "$parent")|$(basename "$parent")"
  "wordpress|$public|blog bitnami/wordpress -f values/wordpress-bundled.yaml"
  "kube-prometheus-stack|$public|prometheus-community/kube-prometheus-stack --set grafana.adminPassword=admin"
)

# stat FILE INDEX FIELD: a figure of hyperfine's JSON export ("mean", "median"; "cpu" is the
# mean user plus system time of a run).
stat() {
  python3 -c 'import json,sys
r = json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]
print(r["user"] + r["system"] if sys.argv[3] == "cpu" else r[sys.argv[3]])' "$@"
}

printf '%-22s %10s %10s %8s %10s %10s %8s %8s  %s\n' chart "ours r/s" "helm r/s" ratio \
  "ours r/s" "helm r/s" ratio "CPU" note
printf '%-22s %30s %30s %8s\n' "" "(mean)" "(median)" "ratio"
for entry in "${cases[@]}"; do
  IFS='|' read -r label dir args <<<"$entry"
  read -r -a argv <<<"$args"
  note=""
  helm_out=$(cd "$dir" && "$helmref" template "${argv[@]}" 2>"$work/helm.err") || {
    echo "$label: helmref fails: $(head -1 "$work/helm.err")" >&2
    continue
  }
  time_ours=1
  if ! ours_out=$(cd "$dir" && "$zarn" template "${argv[@]}" 2>"$work/ours.err"); then
    note="ours fails: $(head -1 "$work/ours.err")"
    time_ours=0
  elif [[ "$ours_out" != "$helm_out" ]]; then
    note="outputs differ"
  else
    note="same output ($(printf '%s' "$helm_out" | wc -c) bytes)"
  fi
  commands=("$helmref template $args")
  ((time_ours)) && commands+=("$zarn template $args")
  (cd "$dir" && hyperfine -N --style none --warmup 3 --runs "$runs" \
    --export-json "$work/$label.json" "${commands[@]}" >/dev/null 2>"$work/hyperfine.err") ||
    { cat "$work/hyperfine.err" >&2; exit 1; }
  rate() { awk -v m="$(stat "$work/$label.json" "$1" "$2")" 'BEGIN{printf "%.1f", 1 / m}'; }
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a / b}'; }
  helm_mean=$(rate 0 mean)
  helm_median=$(rate 0 median)
  ours_mean=- ours_median=- mean_ratio=- median_ratio=- cpu_ratio=-
  if ((time_ours)); then
    ours_mean=$(rate 1 mean)
    ours_median=$(rate 1 median)
    mean_ratio=$(ratio "$ours_mean" "$helm_mean")
    median_ratio=$(ratio "$ours_median" "$helm_median")
    # Helm's CPU time per run over ours: how much less work we do, whatever the machine's load.
    cpu_ratio=$(ratio "$(stat "$work/$label.json" 0 cpu)" "$(stat "$work/$label.json" 1 cpu)")
  fi
  printf '%-22s %10s %10s %8s %10s %10s %8s %8s  %s\n' "$label" "$ours_mean" "$helm_mean" \
    "$mean_ratio" "$ours_median" "$helm_median" "$median_ratio" "$cpu_ratio" "$note"
done
echo "($runs whole-process runs of each program per chart, after 3 warm-up runs)"
