#!/usr/bin/env bash
# Installs the Debian Go packages from which tests/reference/build.sh builds the Go reference
# program. Only needed to regenerate golden files; the tests and CI use the committed goldens.
set -euo pipefail
packages=(golang-go golang-github-masterminds-sprig-dev golang-github-masterminds-semver-dev
  golang-k8s-sigs-yaml-dev golang-gopkg-yaml.v2-dev golang-github-docker-distribution-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0
SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
