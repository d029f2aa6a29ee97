#!/usr/bin/env bash
# Builds the service (cmake + ninja into build/) and runs it in the foreground on port 8080.
# Extra environment (ZARN_DEPLOYMENT_* settings, KUBECONFIG, DOCKER_HOST, ...) is passed on;
# ZARN_DEPLOYMENT_SERVICE_LISTEN_ADDRESS overrides the address (default ":8080").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh
# The configuration scripts/test.sh uses, so that the two share one build.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  "${launcher[@]}" >/dev/null
ninja -C build zarn-deployment-service

export ZARN_DEPLOYMENT_SERVICE_LISTEN_ADDRESS="${ZARN_DEPLOYMENT_SERVICE_LISTEN_ADDRESS:-:8080}"
echo "zarn-deployment-service on ${ZARN_DEPLOYMENT_SERVICE_LISTEN_ADDRESS}; try: curl http://127.0.0.1:${ZARN_DEPLOYMENT_SERVICE_LISTEN_ADDRESS##*:}/api/v2/" >&2
exec build/bin/zarn-deployment-service
