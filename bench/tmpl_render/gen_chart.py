#!/usr/bin/env python3
"""Writes the chart of the Helm rendering benchmark into a folder: values.yaml and
templates/ with _helpers.tpl and 50 manifests of about 200 lines each. Some manifests range
over a list of 1000 items, some write a map of 1000 keys with toYaml; all use the helpers
through include and a mix of Sprig functions.

usage: gen_chart.py OUT_DIR
"""
import os
import sys

out = sys.argv[1]
os.makedirs(os.path.join(out, "templates"), exist_ok=True)

values = ["name: bench", "fullnameOverride: \"\"", "replicaCount: 3",
          "image:", "  repository: registry.example.com/team/app", "  tag: \"2.4.1\"",
          "  pullPolicy: IfNotPresent", "settings:"]
for n in range(150):
    if n % 5 == 0:
        values.append(f"  key{n}: {n * 7}")
    elif n % 5 == 1:
        values.append(f"  key{n}: \"value-{n}-with-some-text\"")
    elif n % 5 == 2:
        values.append(f"  key{n}: {'true' if n % 2 else 'false'}")
    elif n % 5 == 3:
        values.append(f"  key{n}: \"\"")
    # n % 5 == 4: absent, the template's default applies
values.append("items:")
for n in range(1000):
    values += [f"  - name: item-{n:04d}", f"    port: {8000 + n}", f"    enabled: {'true' if n % 3 else 'false'}",
               f"    tags: [t{n % 7}, t{n % 11}]"]
values.append("bigMap:")
for n in range(1000):
    values.append(f"  key-{n:04d}: \"value {n} of the big map\"")
with open(os.path.join(out, "values.yaml"), "w") as f:
    f.write("\n".join(values) + "\n")

helpers = '''{{/* Helpers of the benchmark chart. */}}
{{- define "bench.name" -}}
{{- default .Chart.Name .Values.nameOverride | trunc 63 | trimSuffix "-" }}
{{- end }}

{{- define "bench.fullname" -}}
{{- if .Values.fullnameOverride }}
{{- .Values.fullnameOverride | trunc 63 | trimSuffix "-" }}
{{- else }}
{{- $name := default .Chart.Name .Values.nameOverride }}
{{- if contains $name .Release.Name }}
{{- .Release.Name | trunc 63 | trimSuffix "-" }}
{{- else }}
{{- printf "%s-%s" .Release.Name $name | trunc 63 | trimSuffix "-" }}
{{- end }}
{{- end }}
{{- end }}

{{- define "bench.chart" -}}
{{- printf "%s-%s" .Chart.Name .Chart.Version | replace "+" "_" | trunc 63 | trimSuffix "-" }}
{{- end }}

{{- define "bench.selectorLabels" -}}
app.kubernetes.io/name: {{ include "bench.name" . }}
app.kubernetes.io/instance: {{ .Release.Name }}
{{- end }}

{{- define "bench.labels" -}}
helm.sh/chart: {{ include "bench.chart" . }}
{{ include "bench.selectorLabels" . }}
app.kubernetes.io/version: {{ .Values.image.tag | quote }}
app.kubernetes.io/managed-by: {{ .Release.Service }}
{{- end }}

{{- define "bench.image" -}}
{{- printf "%s:%s" .Values.image.repository (.Values.image.tag | default "latest") }}
{{- end }}
'''
with open(os.path.join(out, "templates", "_helpers.tpl"), "w") as f:
    f.write(helpers)

for i in range(50):
    lines = [
        "apiVersion: v1",
        "kind: ConfigMap",
        "metadata:",
        f"  name: {{{{ include \"bench.fullname\" . }}}}-res-{i:02d}",
        "  labels:",
        "    {{- include \"bench.labels\" . | nindent 4 }}",
        "  annotations:",
        f"    checksum/settings: {{{{ .Values.settings | toJson | sha256sum | trunc 16 }}}}",
        "data:",
        "  image: {{ include \"bench.image\" . | quote }}",
        "  replicas: {{ .Values.replicaCount | int | quote }}",
    ]
    for n in range(150):
        key = f".Values.settings.key{n}"
        k = (n + i) % 6
        if k == 0:
            lines.append(f"  s{n}: {{{{ {key} | default \"d{n}\" | quote }}}}")
        elif k == 1:
            lines.append(f"  s{n}: {{{{ {key} | default \"none\" | toString | upper | trunc 20 | quote }}}}")
        elif k == 2:
            lines.append(f"  s{n}: {{{{ printf \"%v-%d\" ({key} | default \"x\") {n} | quote }}}}")
        elif k == 3:
            lines.append(f"  s{n}: {{{{ if {key} }}}}{{{{ {key} | toString | b64enc }}}}{{{{ else }}}}empty{{{{ end }}}}")
        elif k == 4:
            lines.append(f"  s{n}: {{{{ {key} | default 0 | int | add {n} }}}}")
        else:
            lines.append(f"  s{n}: {{{{ {key} | default \"a-b-c\" | toString | replace \"-\" \"_\" | lower | quote }}}}")
    if i % 10 == 0:
        lines += ["  items: |",
                  "    {{- range $i, $item := .Values.items }}",
                  "    {{- if $item.enabled }}",
                  "    - name: {{ $item.name | upper | quote }}",
                  "      port: {{ $item.port | int }}",
                  "      tags: {{ $item.tags | join \",\" }}",
                  "    {{- end }}",
                  "    {{- end }}"]
    if i % 10 == 5:
        lines += ["  big.yaml: |", "    {{- toYaml .Values.bigMap | nindent 4 }}"]
    lines += ["  footer: {{ include \"bench.selectorLabels\" . | sha1sum }}",
              "{{- with .Values.missing }}", "  never: {{ . }}", "{{- end }}"]
    while len(lines) < 200:
        lines.append(f"  pad{len(lines)}: {{{{ \"padding\" | repeat 2 | quote }}}}")
    with open(os.path.join(out, "templates", f"res-{i:02d}.yaml"), "w") as f:
        f.write("\n".join(lines) + "\n")
