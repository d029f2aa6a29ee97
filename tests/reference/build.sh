#!/usr/bin/env bash
# Builds the Go reference program offline from Debian's Go packages, in GOPATH mode.
# Needs: golang-go golang-github-masterminds-sprig-dev golang-github-masterminds-semver-dev
#        golang-k8s-sigs-yaml-dev golang-gopkg-yaml.v2-dev golang-github-docker-distribution-dev
# (scripts/install-reference-deps.sh installs them). Output: build/bin/zarn-reference.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
gopath="$root/build/reference-gopath"
rm -rf "$gopath"
mkdir -p "$gopath/src"
# Every Debian Go source folder, linked one level deep so that versioned import paths can be added.
for d in /usr/share/gocode/src/*; do
  name=$(basename "$d")
  mkdir -p "$gopath/src/$name"
  for e in "$d"/*; do
    ln -s "$e" "$gopath/src/$name/$(basename "$e")"
  done
done
# Modules imported with a /v3 suffix live without it in Debian's tree.
for m in github.com/Masterminds/sprig github.com/Masterminds/semver; do
  rm "$gopath/src/github.com/$(basename "$(dirname "$m")")"
  mkdir -p "$gopath/src/$m"
  for e in "/usr/share/gocode/src/$m"/*; do ln -s "$e" "$gopath/src/$m/$(basename "$e")"; done
  ln -s "/usr/share/gocode/src/$m" "$gopath/src/$m/v3"
done 2>/dev/null || true
# Re-link the other Masterminds packages that the loop above replaced.
for e in /usr/share/gocode/src/github.com/Masterminds/*; do
  n=$(basename "$e")
  [ -e "$gopath/src/github.com/Masterminds/$n" ] || ln -s "$e" "$gopath/src/github.com/Masterminds/$n"
done
ln -s "$here" "$gopath/src/zarnreference"
mkdir -p "$root/build/bin"
cd "$gopath/src/zarnreference"
GO111MODULE=off GOPATH="$gopath" GOFLAGS=-mod=mod go build -o "$root/build/bin/zarn-reference" . 2>&1 \
  || GO111MODULE=off GOPATH="$gopath" go build -o "$root/build/bin/zarn-reference" .
echo "built $root/build/bin/zarn-reference"
