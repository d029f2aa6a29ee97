#!/usr/bin/env bash
# Writes the binary seeds of the fuzz targets (and the records derived from text seeds) into
# tests/fuzz/seeds/<target>/. The text seeds beside them are written by hand.
#   tests/fuzz/seeds/make_seeds.sh
# Needs GNU tar, gzip, base64, truncate and python3. The output is the same on every run.
set -euo pipefail
cd "$(dirname "$0")"
seeds=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Entries as tar writes them: owner 0:0, mode 0644, time 0, in the order given.
tarit() {
  local format=$1 out=$2
  shift 2
  local pax=()
  [[ $format == pax ]] && pax=(--pax-option=delete=atime,delete=ctime,exthdr.name=%d/PaxHeaders/%f)
  tar --format="$format" "${pax[@]}" --owner=0 --group=0 --numeric-owner --mtime=@0 \
    --mode=0644 --no-recursion --blocking-factor=1 -cf "$out" "$@"
}

# --- offline_package_fuzz: packages whose cert.pem and cert-bundle.crt are the harness's root,
# so that they pass the certificate check; their signatures are never valid.
out=$seeds/offline_package_fuzz
mkdir -p "$out"
rm -f "$out"/*.tar
cd "$work"
mkdir pkg && cd pkg
sed -n '/-----BEGIN CERTIFICATE-----/,/-----END CERTIFICATE-----/p' \
  "$seeds/../offline_package_fuzz.cpp" >cert.pem
cp cert.pem cert-bundle.crt
printf '{"packageVersion":"1.0.0"}' >zarn-deployment-package-metadata.json
mkdir -p inner/charts inner/values
printf 'chart' >inner/charts/a-0.1.0.tgz
printf 'replicas: 1\n' >inner/values/a
(cd inner && tarit ustar ../charts.tar charts charts/a-0.1.0.tgz values values/a)
head -c 256 /dev/zero | tr '\0' 's' >charts.sign
cp charts.tar images.tar
head -c 256 /dev/zero | tr '\0' 'i' >images.sign
meta=zarn-deployment-package-metadata.json
tarit ustar "$out/trusted.tar" "$meta" cert.pem cert-bundle.crt
tarit ustar "$out/signed-archives.tar" "$meta" cert.pem cert-bundle.crt charts.tar charts.sign \
  images.tar images.sign
tarit gnu "$out/images-without-sign.tar" cert.pem cert-bundle.crt images.tar "$meta"
printf '{"PackageVersion":"2.0.0"}' >"$meta"
tarit pax "$out/unsupported-version.tar" "$meta" cert.pem
# A sparse cert.pem: 2 MiB, with its data at the end.
printf '{"packageVersion":"v1"}' >"$meta"
rm -f cert.pem && truncate -s 2M cert.pem && printf 'tail' >>cert.pem
tar --format=pax --sparse --sparse-version=0.1 --owner=0 --group=0 --numeric-owner --mtime=@0 \
  --mode=0644 --pax-option=delete=atime,delete=ctime,exthdr.name=%d/PaxHeaders/%f \
  --blocking-factor=1 -cf "$out/sparse-cert.tar" "$meta" cert.pem
# tar names the sparse member after its process id; a fixed name keeps the seed stable.
python3 - "$out/sparse-cert.tar" <<'PY'
import re, sys
data = bytearray(open(sys.argv[1], "rb").read())
for at in range(0, len(data) - 511, 512):
    name = bytes(data[at:at + 100])
    if b"GNUSparseFile." in name and data[at + 257:at + 262] == b"ustar":
        data[at:at + 100] = re.sub(rb"GNUSparseFile\.\d+", b"GNUSparseFile.0", name.rstrip(b"\0")).ljust(100, b"\0")
        data[at + 148:at + 156] = b" " * 8
        data[at + 148:at + 156] = b"%06o\0 " % sum(data[at:at + 512])
open(sys.argv[1], "wb").write(data)
PY
cd "$seeds"

# --- chart_archive_fuzz: chart trees as uncompressed tar (the harness compresses them), and one
# archive that is already compressed.
out=$seeds/chart_archive_fuzz
mkdir -p "$out"
rm -f "$out"/*.tar "$out"/*.tgz
cd "$work"
mkdir -p sub/templates web/templates web/charts web/crds
printf 'apiVersion: v2\nname: sub\nversion: 0.1.0\n' >sub/Chart.yaml
printf 'port: 80\n' >sub/values.yaml
printf 'kind: Service\nport: {{ .Values.port }}\n' >sub/templates/svc.yaml
tarit ustar sub.tar sub/Chart.yaml sub/values.yaml sub/templates/svc.yaml
gzip -n -9 <sub.tar >web/charts/sub-0.1.0.tgz
cat >web/Chart.yaml <<'EOF'
apiVersion: v2
name: web
version: 1.2.3
appVersion: "1.0"
kubeVersion: ">=1.20.0-0"
type: application
dependencies:
- name: sub
  version: 0.1.x
  repository: https://charts.example.com
  condition: sub.enabled
  alias: backend
maintainers:
- name: Ann
annotations:
  owner: team
EOF
printf 'replicas: 2\nsub:\n  enabled: true\n' >web/values.yaml
printf '{"type":"object","properties":{"replicas":{"type":"integer"}}}' >web/values.schema.json
printf 'dependencies:\n- name: sub\n  version: 0.1.0\n  repository: https://charts.example.com\ndigest: sha256:0\ngenerated: "2024-01-01T00:00:00Z"\n' >web/Chart.lock
printf 'kind: Deployment\nreplicas: {{ .Values.replicas }}\n' >web/templates/deploy.yaml
printf 'kind: CustomResourceDefinition\n' >web/crds/crd.yaml
printf '\xef\xbb\xbfnotes\n' >web/templates/NOTES.txt
tarit pax "$out/chart.tar" web/Chart.yaml web/values.yaml web/values.schema.json web/Chart.lock \
  web/templates/deploy.yaml web/templates/NOTES.txt web/crds/crd.yaml web/charts/sub-0.1.0.tgz
cp sub.tar "$out/subchart.tar"
gzip -n -9 <sub.tar >"$out/subchart.tgz"
mkdir -p v1/templates
printf 'name: old\nversion: 0.0.1\n' >v1/Chart.yaml
printf 'dependencies:\n- name: sub\n  version: 0.1.0\n' >v1/requirements.yaml
printf 'dependencies: []\n' >v1/requirements.lock
printf 'x\n' >v1/templates/a.yaml
tarit gnu "$out/chart-v1.tar" v1/Chart.yaml v1/requirements.yaml v1/requirements.lock \
  v1/templates/a.yaml
cd "$seeds"

# --- multipart_form_fuzz: byte 0 picks the memory limit, byte 1 the read size, bytes 2-3 the
# split point; then the Content-Type line and the body.
out=$seeds/multipart_form_fuzz
mkdir -p "$out"
rm -f "$out"/*.bin
crlf() { sed 's/$/\r/'; }
{
  printf '\x06\x0d\x00\x00multipart/form-data; boundary=XyZb0undary\n'
  crlf <<'EOF'
--XyZb0undary
Content-Disposition: form-data; name="charts"

web
--XyZb0undary
Content-Disposition: form-data; name="packages"; filename="dir/p.tgz"
Content-Type: application/octet-stream

package bytes
--XyZb0undary--
EOF
} >"$out/value-and-file.bin"
{
  printf '\x00\x02\x00\x20multipart/form-data; boundary="quoted boundary"\n'
  crlf <<'EOF'
--quoted boundary
Content-Disposition: form-data; name="packages"; filename="a.tar"

spilled to a temporary file
--quoted boundary
Content-Disposition: form-data; name="packages"; filename="b.tar"

second file
--quoted boundary
Content-Disposition: form-data; filename="nameless"

skipped
--quoted boundary--
EOF
} >"$out/spilled-files.bin"
{
  printf '\x03\x00\x00\x05Multipart/Form-Data; charset=utf-8; boundary=b\n'
  crlf <<'EOF'
preamble
--b
Content-Disposition: form-data; name="v"; filename*=UTF-8''na%C3%AFve.txt
Content-Type: text/plain

x
--b
Content-Disposition: form-data; name="v"

EOF
} >"$out/truncated.bin"

# --- release_record_fuzz: stored records of the JSON seed (gzip, as Helm writes them) and of a
# record from before compression.
out=$seeds/release_record_fuzz
tr -d '\n' <"$out/release.json" | gzip -n -9 | base64 -w0 >"$out/record.txt"
printf '{"name":"old","version":1,"config":null,"chart":null,"info":{"status":"superseded"}}' |
  base64 -w0 >"$out/record-plain-json.txt"
