#!/usr/bin/python3
"""Writes a large Helm repository index.yaml for the repository-index benchmark.

    generate_index.py OUT [CHARTS] [VERSIONS_PER_CHART]     (default 150 charts x 102 versions)

Deterministic. Each version carries the usual Chart.yaml fields, urls, created and digest; the
descriptions are long and differ between versions, and every fifth chart's descriptions hold a
deployment metadata block as a literal block scalar. About 26 MB with the defaults.
"""
import random
import sys

WORDS = ("scalable database proxy metrics cache operator gateway storage queue search ingress "
         "secure backup stream identity cluster network policy service mesh observability "
         "controller certificate registry pipeline workflow scheduler tenant replica").split()


def words(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def main():
    out = sys.argv[1]
    charts = int(sys.argv[2]) if len(sys.argv) > 2 else 150
    per_chart = int(sys.argv[3]) if len(sys.argv) > 3 else 102
    rng = random.Random(20240110)
    with open(out, "w") as f:
        f.write("apiVersion: v1\nentries:\n")
        for c in range(charts):
            name = "%s-%s-%d" % (WORDS[c % len(WORDS)], WORDS[(c // 7) % len(WORDS)], c)
            f.write("  %s:\n" % name)
            for v in range(per_chart):
                major, minor, patch = v // 40, (v // 8) % 5, v % 8
                version = "%d.%d.%d" % (major, minor, patch)
                if v % 17 == 3:
                    version += "-rc.%d" % (v % 5)
                f.write("  - apiVersion: v2\n")
                f.write("    appVersion: %d.%d.%d\n" % (major + 1, minor, rng.randrange(20)))
                f.write("    created: \"2024-%02d-%02dT%02d:%02d:%02d.%06dZ\"\n" % (
                    1 + v % 12, 1 + v % 28, v % 24, v % 60, c % 60, rng.randrange(10**6)))
                if c % 5 == 0:
                    f.write("    description: |\n")
                    f.write("      %s\n" % words(rng, 45))
                    f.write("      ---\n      deployment:\n        tier: %s\n" % rng.choice(WORDS))
                    f.write("        ports: [%d, %d]\n" % (rng.randrange(1024, 65535), 443))
                    f.write("        images:\n")
                    for i in range(4):
                        f.write("        - registry.example.com/%s/%s:%s\n" % (
                            name, rng.choice(WORDS), version))
                    f.write("      %s\n" % words(rng, 60))
                else:
                    f.write("    description: %s\n" % words(rng, rng.randrange(80, 155)))
                f.write("    digest: %064x\n" % rng.getrandbits(256))
                f.write("    home: https://charts.example.com/%s\n" % name)
                f.write("    icon: https://charts.example.com/icons/%s.png\n" % name)
                f.write("    keywords:\n")
                for k in range(4):
                    f.write("    - %s\n" % WORDS[(c + k) % len(WORDS)])
                f.write("    maintainers:\n")
                f.write("    - email: team-%d@example.com\n      name: Team %d\n" % (c, c))
                if c % 3 == 0:
                    f.write("    dependencies:\n")
                    f.write("    - name: common\n      repository: https://charts.example.com\n"
                            "      version: 2.x.x\n")
                f.write("    annotations:\n      category: %s\n      licenses: Apache-2.0\n"
                        % WORDS[c % len(WORDS)])
                f.write("    name: %s\n" % name)
                f.write("    sources:\n    - https://github.com/example/%s\n" % name)
                f.write("    type: application\n")
                f.write("    urls:\n    - charts/%s-%s.tgz\n" % (name, version))
                f.write("    version: %s\n" % version)
        f.write("generated: \"2024-06-01T10:00:00.000000000Z\"\n")


main()
