#!/usr/bin/env bash
# Builds the Go reference program offline from Debian's Go packages, in GOPATH mode.
# Needs: golang-go golang-github-masterminds-sprig-dev golang-github-masterminds-semver-dev
#        golang-k8s-sigs-yaml-dev golang-gopkg-yaml.v2-dev golang-github-docker-distribution-dev
# (scripts/install-reference-deps.sh installs them). Output: build/bin/zarn-reference.
#
# ZARN_REF_REPLACE="importpath=dir ..." builds with those source folders in place of Debian's
# packages (regen-helm316-overrides.sh uses it for the library versions Helm 3.16 is built
# with); ZARN_REF_OUT then names the program and ZARN_REF_GOPATH its scratch GOPATH.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
gopath="${ZARN_REF_GOPATH:-$root/build/reference-gopath}"
bin="${ZARN_REF_OUT:-$root/build/bin/zarn-reference}"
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
# A replaced package's parent folders are made real folders of the GOPATH first (a linked folder
# would be Debian's own, outside the GOPATH), holding links to what the linked one held.
for pair in ${ZARN_REF_REPLACE:-}; do
  pkg=${pair%%=*}
  dir="$gopath/src"
  IFS=/ read -ra parts <<<"$(dirname "$pkg")"
  for part in "${parts[@]}"; do
    dir="$dir/$part"
    if [ -L "$dir" ]; then
      target=$(readlink -f "$dir")
      rm "$dir"
      mkdir "$dir"
      for e in "$target"/*; do ln -s "$e" "$dir/$(basename "$e")"; done
    fi
    mkdir -p "$dir"
  done
  [ -L "$gopath/src/$pkg" ] && rm "$gopath/src/$pkg"
  [ -e "$gopath/src/$pkg" ] && { echo "cannot replace $pkg: not a link" >&2; exit 1; }
  ln -s "${pair#*=}" "$gopath/src/$pkg"
done
ln -s "$here" "$gopath/src/zarnreference"
mkdir -p "$(dirname "$bin")"
cd "$gopath/src/zarnreference"
GO111MODULE=off GOPATH="$gopath" GOFLAGS=-mod=mod go build -o "$bin" . 2>&1 \
  || GO111MODULE=off GOPATH="$gopath" go build -o "$bin" .
echo "built $bin"
