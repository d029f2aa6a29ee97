#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent and quiet: packages already present are not touched, apt-get update runs once.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  # libraries
  libcpp-httplib-dev libcurl4-openssl-dev libssl-dev libyaml-dev nlohmann-json3-dev libre2-dev
  libarchive-dev zlib1g-dev libzstd-dev libfmt-dev libvalijson-dev
  # tests and benchmarks
  googletest libgmock-dev libbenchmark-dev curl wrk nginx-light openssl time procps tzdata hyperfine bc
  /usr/bin/python3 python3-yaml python3-jwt python3-cryptography json-schema-test-suite
  python3-jsonschema  # tests/openapi: answers checked against the API document's schemas
  # container runtime integration tests: dockerd, containerd/ctr, the registry, image tools
  docker.io containerd docker-registry skopeo umoci apache2-utils
)

missing=()
for p in "${packages[@]}"; do
  if [[ "$p" == /* ]]; then
    [[ -x "$p" ]] || missing+=("$(basename "$p")")
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
