#!/usr/bin/env bash
# Kubernetes client throughput against the kube emulator (HTTPS, bearer token), side by side
# with kubectl on the same data:
#   - list: 5 000 ConfigMaps labelled bench=list, listed in all namespaces with that selector,
#     LIST_RUNS times; kubectl `get configmaps -A -l bench=list -o json` as many times;
#   - create: 500 ConfigMaps created one by one; kubectl `create -f` of the same 500 in one file.
# Prints objects/s of each and the ratio ours/kubectl. The emulator (Python) is the same for
# both, so the figures compare the clients' overheads on top of one server's speed.
#
#   bench/kube_list/run.sh [LIST_RUNS]        (default 5)
#   ZARN_BUILD_DIR (default build-bench-kube/): a Release build of the bench, made here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="${ZARN_BUILD_DIR:-$root/build-bench-kube}"
runs="${1:-5}"
seed=5000
creates=500
command -v kubectl >/dev/null || { echo "kubectl is missing" >&2; exit 1; }

source "$root/bench/lib.sh"
bench_build "$build" kube_list_bench
bench="$build/bin/kube_list_bench"

work=$(mktemp -d "${TMPDIR:-/tmp}/bench_kube.XXXXXX")
cleanup() {
  stop_kube_emulator
  rm -rf "$work"
}
trap cleanup EXIT

start_kube_emulator "$work" --tls "$work/pki"
kc="$work/kubeconfig"
kubectl_() { kubectl --kubeconfig "$kc" --context token --cache-dir "$work/kcache" "$@"; }

rate() { python3 -c 'import sys; print(f"{int(sys.argv[1])/float(sys.argv[2]):.0f}")' "$@"; }
now() { date +%s.%N; }
elapsed() { python3 -c 'import sys; print(f"{float(sys.argv[2])-float(sys.argv[1]):.3f}")' "$@"; }

"$bench" "$kc" token seed "$seed" >/dev/null

# list
ours_list=$("$bench" "$kc" token list "$runs")
ours_list_rate=$(sed -E 's/.*: ([0-9]+) objects\/s/\1/' <<<"$ours_list")
kubectl_ get configmaps -A -l bench=list -o json >/dev/null  # fills kubectl's discovery cache
start=$(now)
for i in $(seq "$runs"); do
  kubectl_ get configmaps -A -l bench=list -o json >"$work/list-$i.json"
done
kubectl_list_rate=$(rate $((seed * runs)) "$(elapsed "$start" "$(now)")")
# Checked after the clock stopped, so that only kubectl is timed.
for i in $(seq "$runs"); do
  n=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["items"]))' "$work/list-$i.json")
  [[ "$n" == "$seed" ]] || { echo "kubectl listed $n ConfigMaps, not $seed" >&2; exit 1; }
done

# create
ours_create=$("$bench" "$kc" token create "$creates")
ours_create_rate=$(sed -E 's/.*: ([0-9]+) objects\/s/\1/' <<<"$ours_create")
python3 - "$creates" >"$work/create.yaml" <<'PY'
import sys
for i in range(int(sys.argv[1])):
    print(f"---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: kc-{i}\n  namespace: kube-bench-create\n"
          f"  labels: {{bench: kubectl}}\ndata:\n  key: value of kc-{i}")
PY
start=$(now)
kubectl_ create -f "$work/create.yaml" --validate=false >/dev/null
kubectl_create_rate=$(rate "$creates" "$(elapsed "$start" "$(now)")")

printf '%-8s %14s %14s %10s\n' phase "ours obj/s" "kubectl obj/s" "ours/kubectl"
printf '%-8s %14s %14s %10s\n' list "$ours_list_rate" "$kubectl_list_rate" \
  "$(python3 -c "print(f'{$ours_list_rate/$kubectl_list_rate:.2f}')")"
printf '%-8s %14s %14s %10s\n' create "$ours_create_rate" "$kubectl_create_rate" \
  "$(python3 -c "print(f'{$ours_create_rate/$kubectl_create_rate:.2f}')")"
