#!/usr/bin/env python3
"""Tests of check_openapi.py on the service's document: it must accept the document, the
route table and conforming answers, and catch each kind of fault it is there to catch."""
import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DOC = os.path.join(HERE, "..", "..", "docs", "openapi.yaml")
CHECKER = os.path.join(HERE, "check_openapi.py")
sys.path.insert(0, HERE)

import check_openapi  # noqa: E402

# The router's route table: name, method, path pattern.
ROUTES = [
    ("GetIndex", "GET", "/api/v2/"),
    ("HelmClusterGetUpgrades", "POST", "/api/v2/helm/cluster/operations/get-upgrades"),
    ("HelmClusterReleaseDelete", "POST",
     "/api/v2/helm/cluster/releases/{releaseName}/operations/delete"),
    ("HelmClusterReleaseDeleteDryRun", "POST",
     "/api/v2/helm/cluster/releases/{releaseName}/operations/delete-dry-run"),
    ("HelmClusterReleaseDeleteWithDependents", "POST",
     "/api/v2/helm/cluster/releases/{releaseName}/operations/delete-with-dependents"),
    ("HelmClusterReleasesGet", "GET", "/api/v2/helm/cluster/releases"),
    ("HelmClusterStagingAdd", "POST", "/api/v2/helm/cluster/staging"),
    ("HelmClusterStagingChartDelete", "DELETE", "/api/v2/helm/cluster/staging/charts/{id}"),
    ("HelmClusterStagingChartGet", "GET", "/api/v2/helm/cluster/staging/charts/{id}"),
    ("HelmClusterStagingClear", "DELETE", "/api/v2/helm/cluster/staging"),
    ("HelmClusterStagingDeploy", "POST", "/api/v2/helm/cluster/staging/operations/deploy"),
    ("HelmClusterStagingDeployGetStatus", "GET",
     "/api/v2/helm/cluster/staging/operations/deploy/status"),
    ("HelmClusterStagingDeployDisplayMessagesGet", "GET",
     "/api/v2/helm/cluster/staging/deploy/display-messages"),
    ("HelmClusterStagingDeployDisplayMessagesAdd", "POST",
     "/api/v2/helm/cluster/staging/deploy/display-messages"),
    ("HelmClusterStagingGet", "GET", "/api/v2/helm/cluster/staging"),
    ("HelmClusterStagingImageDelete", "DELETE", "/api/v2/helm/cluster/staging/images/{id}"),
    ("HelmClusterStagingImageGet", "GET", "/api/v2/helm/cluster/staging/images/{id}"),
    ("HelmContainerDaemonImagesGet", "GET", "/api/v2/helm/container/daemon/images"),
    ("HelmRepoChartGetDeployment", "GET", "/api/v2/helm/repo/charts/{chartName}/deployment"),
    ("HelmRepoChartGetDeploymentVersion", "GET",
     "/api/v2/helm/repo/charts/{chartName}/{chartVersion}/deployment"),
    ("HelmRepoChartsGetDeployment", "POST", "/api/v2/helm/repo/charts/operations/get-deployment"),
]
ROUTE_LINES = [(method, path) for _, method, path in ROUTES]


def load_doc():
    doc, problems = check_openapi.load_document(DOC)
    assert doc is not None, problems
    return doc


# Bodies as the service writes them.
CHART = {
    "apiVersion": "", "chartName": "web", "chartVersion": "1.2.0+b7",
    "chartVersionDisplay": "1.2.0", "chartRepoUrl": "",
    "requires": [{"name": "db", "version": "^1"}], "provides": [{"name": "web"}],
    "deployOptions": {},
}
CHART_FULL = dict(CHART, chartRepoUrl="http://repo/charts/web-1.2.0.tgz", namespace="apps",
                  nameType="NAME", displayName="Web", deployOptions={"order": 3, "wait": True},
                  deploymentControl=[{"name": "zarn-system-needs-reboot"}])
IMAGES = {"chartDeployment": CHART, "images": ["docker.io/library/nginx:latest"],
          "testImages": []}
RELEASE = {"chartDeployment": CHART, "name": "web-v1", "namespace": "web"}
NOT_FOUND = {"summary": "chart-id not found", "error": "chart-id not found",
             "details": '["chart-id not found"]', "detailsFormat": "json"}
NO_ERROR = {"summary": "", "error": ""}
RUNNING = {"state": "IN_PROGRESS", "progress": 12, "message": "Loading container image 1 out of 2",
           "result": {"releases": None, "error": NO_ERROR},
           "url": "/api/v2/helm/cluster/staging/operations/deploy/status"}
REFUSED = dict(RUNNING, state="ERROR", progress=100, message="A deploy operation is in progress",
               result={"releases": [], "error": NO_ERROR})
NO_STAGING = {"isResolved": True, "charts": [], "dependencyCharts": None, "images": [],
              "missingRequires": None, "brokenReleases": None}
STAGED_CHART = {"id": 3, "isIgnored": False, "isResolved": True, "isUpgrade": "", "chart": IMAGES}
STAGING = {"isResolved": False, "charts": [STAGED_CHART],
           "dependencyCharts": [{"isUpgrade": "UPGRADE", "chart": IMAGES}],
           "images": [{"id": 0, "image": {"name": "docker.io/library/nginx:latest"}}],
           "missingRequires": [{"name": "db", "value": "pg"}], "brokenReleases": ["old-v1"]}


def answer(method, path, status, body=None):
    return {"method": method, "path": path, "status": status, "body": body}


# Answers that conform to the document.
GOOD_ANSWERS = [
    answer("GET", "/api/v2/", 200, "index"),
    answer("POST", "/api/v2/helm/cluster/operations/get-upgrades", 200, {}),
    answer("POST", "/api/v2/helm/cluster/operations/get-upgrades", 200, {"charts": [CHART_FULL]}),
    answer("POST", "/api/v2/helm/cluster/releases/web-v1/operations/delete", 200, ["web-v1"]),
    answer("POST", "/api/v2/helm/cluster/releases/db-v1/operations/delete", 422,
           dict(NOT_FOUND, summary="delete breaks existing helm releases")),
    answer("POST", "/api/v2/helm/cluster/releases/x/operations/delete-dry-run", 200, [RELEASE]),
    answer("GET", "/api/v2/helm/cluster/releases", 200, []),
    answer("GET", "/api/v2/helm/cluster/staging", 200, NO_STAGING),
    answer("GET", "/api/v2/helm/cluster/staging", 200, STAGING),
    answer("GET", "/api/v2/helm/cluster/staging", 429,
           {"summary": "staging area initialization is in progress",
            "error": "staging area initialization is in progress"}),
    answer("DELETE", "/api/v2/helm/cluster/staging", 204),
    answer("GET", "/api/v2/helm/cluster/staging/charts/3", 200, STAGED_CHART),
    answer("GET", "/api/v2/helm/cluster/staging/charts/abc", 400, NOT_FOUND),
    answer("DELETE", "/api/v2/helm/cluster/staging/charts/0x1", 204, None),
    answer("GET", "/api/v2/helm/cluster/staging/images/0", 200, STAGING["images"][0]),
    answer("POST", "/api/v2/helm/cluster/staging/operations/deploy", 202, RUNNING),
    answer("POST", "/api/v2/helm/cluster/staging/operations/deploy", 429, REFUSED),
    answer("GET", "/api/v2/helm/cluster/staging/operations/deploy/status", 200,
           dict(RUNNING, state="ERROR", progress=100,
                result={"releases": [RELEASE], "error": NOT_FOUND})),
    answer("GET", "/api/v2/helm/cluster/staging/deploy/display-messages", 200,
           [{"severity": "WARNING", "message": "disk low", "details": "{}",
             "detailsFormat": "json"}]),
    answer("GET", "/api/v2/helm/container/daemon/images", 200, [{"name": "a:1"}]),
    answer("GET", "/api/v2/helm/repo/charts/web/deployment", 200, CHART_FULL),
    answer("GET", "/api/v2/helm/repo/charts/web/1.2.0/deployment?x=1", 404, NOT_FOUND),
    answer("POST", "/api/v2/helm/repo/charts/operations/get-deployment", 200,
           {"isResolved": True, "charts": [IMAGES], "dependencyCharts": [],
            "missingRequires": [], "brokenReleases": []}),
]


def without(d, key):
    return {k: v for k, v in d.items() if k != key}


# Answers that do not conform, with the problem the checker must name.
BAD_ANSWERS = [
    ("required key missing",
     answer("GET", "/api/v2/helm/cluster/staging/charts/9", 404, without(NOT_FOUND, "summary")),
     r"at \$: 'summary' is a required property"),
    ("required key missing deep inside",
     answer("GET", "/api/v2/helm/cluster/staging/charts/3", 200,
            dict(STAGED_CHART, chart=dict(IMAGES, chartDeployment=without(CHART, "deployOptions")))),
     r"at \$\.chart\.chartDeployment: 'deployOptions' is a required property"),
    ("misspelt key",
     answer("GET", "/api/v2/helm/cluster/releases", 200,
            [dict(without(RELEASE, "namespace"), nameSpace="web")]),
     r"Additional properties are not allowed \('nameSpace'"),
    ("status not documented",
     answer("GET", "/api/v2/helm/cluster/releases", 404, NOT_FOUND),
     r"status 404 is not documented for HelmClusterReleasesGet"),
    ("null where the list is never null",
     answer("GET", "/api/v2/helm/cluster/staging", 200, dict(NO_STAGING, charts=None)),
     r"at \$\.charts: None is not of type 'array'"),
    ("state outside its enumeration",
     answer("GET", "/api/v2/helm/cluster/staging/operations/deploy/status", 200,
            dict(RUNNING, state="RUNNING")),
     r"at \$\.state: 'RUNNING' is not one of"),
    ("id beyond 32 bits",
     answer("GET", "/api/v2/helm/cluster/staging/images/1", 200,
            {"id": 2**31, "image": {"name": "a"}}),
     r"at \$\.id: 2147483648 is greater than the maximum"),
    ("optional key written although empty",
     answer("GET", "/api/v2/helm/repo/charts/web/deployment", 200, dict(CHART, namespace="")),
     r"at \$\.namespace: '' (is too short|should be non-empty)"),
    ("option written at its default",
     answer("GET", "/api/v2/helm/repo/charts/web/deployment", 200,
            dict(CHART, deployOptions={"wait": False})),
     r"at \$\.deployOptions\.wait: False is not one of \[True\]"),
    ("body on a 204",
     answer("DELETE", "/api/v2/helm/cluster/staging", 204, {}),
     r"status 204 is documented without a body"),
    ("deploy refusal as an error description",
     answer("POST", "/api/v2/helm/cluster/staging/operations/deploy", 429, NOT_FOUND),
     r"'state' is a required property"),
    ("path not documented",
     answer("GET", "/api/v2/helm/cluster/unknown", 200, []),
     r"no documented path matches"),
    ("method not documented",
     answer("PUT", "/api/v2/helm/cluster/releases", 200, []),
     r"PUT is not documented for /api/v2/helm/cluster/releases"),
]


class DocumentTest(unittest.TestCase):
    def test_document_is_clean_and_has_every_route_by_name(self):
        doc = load_doc()
        self.assertEqual(check_openapi.lint(doc), [])
        self.assertEqual(check_openapi.compare_routes(doc, ROUTE_LINES, both_ways=True), [])
        names = {(m.upper(), p): op.get("operationId")
                 for p, m, op, _ in check_openapi.operations(doc)}
        for name, method, path in ROUTES:
            self.assertEqual(names.get((method, path)), name, f"{method} {path}")


class LintTest(unittest.TestCase):
    # Each fault is put into the service's document; the checker must report exactly it.
    FAULTS = [
        ("openapi 3.1", lambda d: d.update(openapi="3.1.0"), "is not a 3.0.x version"),
        ("dangling $ref",
         lambda d: d["paths"]["/api/v2/helm/cluster/releases"]["get"]["responses"]["200"]
         ["content"]["application/json"]["schema"].update({"$ref": "#/components/schemas/Nope"}),
         "unresolved $ref '#/components/schemas/Nope'"),
        ("no operationId",
         lambda d: d["paths"]["/api/v2/"]["get"].pop("operationId"),
         "GET /api/v2/: no operationId"),
        ("operationId twice",
         lambda d: d["paths"]["/api/v2/"]["get"].update(operationId="HelmClusterReleasesGet"),
         "operationId HelmClusterReleasesGet is also used by"),
        ("no responses",
         lambda d: d["paths"]["/api/v2/helm/cluster/staging"]["delete"].update(responses={}),
         "DELETE /api/v2/helm/cluster/staging: no responses"),
        ("status code not quoted",
         lambda d: d["paths"]["/api/v2/"]["get"]["responses"].update(
             {200: d["paths"]["/api/v2/"]["get"]["responses"].pop("200")}),
         "response code 200 must be a quoted text"),
        ("path variable without parameter",
         lambda d: d["paths"]["/api/v2/helm/cluster/staging/images/{id}"].pop("parameters"),
         "GET /api/v2/helm/cluster/staging/images/{id}: path variable {id} has no path parameter"),
        ("path parameter not required",
         lambda d: d["components"]["parameters"]["chartName"].update(required=False),
         "path parameter chartName must be required: true"),
        ("path parameter that the path lacks",
         lambda d: d["paths"]["/api/v2/helm/cluster/releases"]["get"].update(
             parameters=[{"$ref": "#/components/parameters/releaseName"}]),
         "GET /api/v2/helm/cluster/releases: path parameter releaseName is not in the path"),
    ]

    def test_each_fault_is_reported(self):
        base = load_doc()
        for name, mutate, expected in self.FAULTS:
            with self.subTest(name):
                doc = copy.deepcopy(base)
                mutate(doc)
                problems = check_openapi.lint(doc)
                self.assertTrue(any(expected in p for p in problems), problems)
                # A fault in one place is reported there and nowhere else (chartName is shared
                # by two operations).
                self.assertLessEqual(len(problems), 2, problems)

    def test_invalid_yaml(self):
        with tempfile.NamedTemporaryFile("w", suffix=".yaml") as f:
            f.write("openapi: 3.0.3\ninfo:\n  title: x\n  description: a: b\n")
            f.flush()
            doc, problems = check_openapi.load_document(f.name)
        self.assertIsNone(doc)
        self.assertIn("not valid YAML", problems[0])


class RoutesTest(unittest.TestCase):
    CASES = [
        ("route missing from the document",
         ROUTE_LINES + [("GET", "/api/v2/helm/cluster/staging/charts")], False,
         ["not documented: GET /api/v2/helm/cluster/staging/charts"]),
        ("method not documented for a known path",
         ROUTE_LINES + [("PUT", "/api/v2/helm/cluster/staging")], False,
         ["not documented: PUT /api/v2/helm/cluster/staging "
          "(the path is documented for DELETE, GET, POST only)"]),
        ("variable named otherwise",
         ROUTE_LINES[:8] + [("GET", "/api/v2/helm/cluster/staging/charts/{chartId}")]
         + ROUTE_LINES[9:], False,
         ["not documented: GET /api/v2/helm/cluster/staging/charts/{chartId} (documented with "
          "other variable names: /api/v2/helm/cluster/staging/charts/{id})"]),
        ("documented operation that the router lacks, checked both ways",
         [r for r in ROUTE_LINES if r[1] != "/api/v2/helm/container/daemon/images"], True,
         ["documented but not a route of the service: GET /api/v2/helm/container/daemon/images"]),
        ("documented operation that the router lacks, checked one way",
         [r for r in ROUTE_LINES if r[1] != "/api/v2/helm/container/daemon/images"], False, []),
    ]

    def test_differences(self):
        doc = load_doc()
        for name, routes, both_ways, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(check_openapi.compare_routes(doc, routes, both_ways), expected)


class AnswersTest(unittest.TestCase):
    def test_conforming_answers_pass(self):
        checker = check_openapi.AnswerChecker(load_doc())
        for a in GOOD_ANSWERS:
            with self.subTest(f"{a['method']} {a['path']} {a['status']}"):
                self.assertEqual(checker.check(a), [])

    def test_each_fault_is_reported(self):
        checker = check_openapi.AnswerChecker(load_doc())
        for name, a, expected in BAD_ANSWERS:
            with self.subTest(name):
                problems = checker.check(a)
                self.assertTrue(problems)
                self.assertRegex("\n".join(problems), expected)

    def test_path_matching(self):
        doc = load_doc()
        doc["paths"]["/api/v2/helm/repo/charts/featured/deployment"] = {}
        cases = [
            ("/api/v2/helm/repo/charts/web/deployment",
             "/api/v2/helm/repo/charts/{chartName}/deployment"),
            ("/api/v2/helm/repo/charts/web/1.0/deployment",
             "/api/v2/helm/repo/charts/{chartName}/{chartVersion}/deployment"),
            ("/api/v2/helm/repo/charts/featured/deployment",
             "/api/v2/helm/repo/charts/featured/deployment"),
            ("/api/v2/helm/cluster/staging?charts=a", "/api/v2/helm/cluster/staging"),
            ("/api/v2/helm/cluster/staging/charts/", None),
            ("/api/v2", None),
        ]
        for concrete, template in cases:
            with self.subTest(concrete):
                self.assertEqual(check_openapi.match_path(doc, concrete), template)


class CommandLineTest(unittest.TestCase):
    def run_checker(self, *args):
        p = subprocess.run([sys.executable, CHECKER, *args], capture_output=True, text=True)
        return p.returncode, p.stdout + p.stderr

    def test_exit_status_and_report(self):
        with tempfile.TemporaryDirectory() as tmp:
            answers = os.path.join(tmp, "answers.jsonl")
            with open(answers, "w") as f:
                for a in [GOOD_ANSWERS[0], BAD_ANSWERS[0][1], GOOD_ANSWERS[7], BAD_ANSWERS[3][1]]:
                    f.write(json.dumps(a) + "\n")
            routes = os.path.join(tmp, "routes.txt")
            with open(routes, "w") as f:
                f.write("# method path\n\n")
                f.write("".join(f"{m} {p}\n" for m, p in ROUTE_LINES[1:]))
            cases = [
                (["lint", DOC], 0, ["lint", "ok"]),
                (["routes", DOC, routes], 0, ["(20 routes): ok"]),
                (["routes", DOC, routes, "--both-ways"], 1,
                 ["documented but not a route of the service: GET /api/v2/"]),
                (["answers", DOC, answers], 1,
                 ["line 2: GET /api/v2/helm/cluster/staging/charts/9 404: at $: 'summary'",
                  "line 4: GET /api/v2/helm/cluster/releases 404: status 404 is not documented",
                  "2 passed, 2 failed"]),
                (["answers", DOC, os.path.join(tmp, "absent.jsonl")], 2, ["absent.jsonl"]),
            ]
            for args, code, texts in cases:
                with self.subTest(" ".join(args[:1] + args[2:])):
                    rc, out = self.run_checker(*args)
                    self.assertEqual(rc, code, out)
                    for text in texts:
                        self.assertIn(text, out)


if __name__ == "__main__":
    unittest.main()
