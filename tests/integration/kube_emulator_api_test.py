#!/usr/bin/python3
"""The kube emulator's REST behaviour that kubectl does not show: discovery negotiation, patch
types, dry runs, the status subresource, watches, deletion propagation and apply details.
Run: /usr/bin/python3 -B -m unittest tests/integration/kube_emulator_api_test.py"""

import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
EMULATOR = os.path.join(HERE, "..", "support", "kube_emulator", "kube_emulator.py")
sys.path.insert(0, os.path.dirname(EMULATOR))

import merge  # noqa: E402
import selection  # noqa: E402

CM = "/api/v1/namespaces/default/configmaps"
DEPLOY = "/apis/apps/v1/namespaces/default/deployments"


def configmap(name, **labels):
    return {"apiVersion": "v1", "kind": "ConfigMap",
            "metadata": {"name": name, "labels": labels}, "data": {"a": "1"}}


def deployment(name, image="nginx:1.25", replicas=None):
    d = {"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": name},
         "spec": {"selector": {"matchLabels": {"app": name}},
                  "template": {"metadata": {"labels": {"app": name}},
                               "spec": {"containers": [{"name": "c", "image": image}]}}}}
    if replicas is not None:
        d["spec"]["replicas"] = replicas
    return d


class EmulatorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        ready = os.path.join(cls.dir.name, "ready.json")
        cls.proc = subprocess.Popen(["/usr/bin/python3", "-B", EMULATOR, "--ready-file", ready,
                                     "--termination-ms", "100", "--event-log", "30"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not os.path.exists(ready):
            if cls.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("emulator did not start: " + cls.proc.stderr.read().decode())
            time.sleep(0.02)
        with open(ready) as f:
            cls.info = json.load(f)

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)
        cls.proc.stderr.close()
        cls.dir.cleanup()

    def setUp(self):
        self.call("POST", "/_emulator/reset", control=True)

    def call(self, method, path, body=None, ctype="application/json", accept=None,
             control=False):
        port = self.info["control_port"] if control else self.info["port"]
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        headers = {"Content-Type": ctype, "User-Agent": "api-test/1.0"}
        if accept:
            headers["Accept"] = accept
        data = body if isinstance(body, (str, bytes)) or body is None else json.dumps(body)
        c.request(method, path, data, headers)
        r = c.getresponse()
        raw = r.read()
        c.close()
        try:
            doc = json.loads(raw)
        except ValueError:
            doc = raw.decode()
        return r.status, doc, r.getheader("Content-Type")

    def ok(self, method, path, body=None, ctype="application/json", want=200):
        status, doc, _ = self.call(method, path, body, ctype)
        self.assertEqual(status, want, doc)
        return doc

    def test_discovery_negotiates_aggregated_or_legacy(self):
        aggregated = ("application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,"
                      "application/json")
        status, doc, ctype = self.call("GET", "/apis", accept=aggregated)
        self.assertEqual(ctype, "application/json;g=apidiscovery.k8s.io;v=v2;"
                                "as=APIGroupDiscoveryList")
        groups = [g["metadata"]["name"] for g in doc["items"]]
        for g in ("apps", "batch", "networking.k8s.io", "rbac.authorization.k8s.io", "policy",
                  "autoscaling", "apiextensions.k8s.io", "storage.k8s.io",
                  "coordination.k8s.io"):
            self.assertIn(g, groups)
        # A client that knows only v2beta1 gets the legacy documents.
        status, doc, ctype = self.call(
            "GET", "/apis", accept="application/json;g=apidiscovery.k8s.io;v=v2beta1;"
                                   "as=APIGroupDiscoveryList,application/json")
        self.assertEqual((status, ctype, doc["kind"]), (200, "application/json", "APIGroupList"))
        doc = self.ok("GET", "/api/v1")
        ns = [r for r in doc["resources"] if r["name"] == "namespaces"][0]
        self.assertEqual((ns["namespaced"], ns["shortNames"]), (False, ["ns"]))
        self.assertIn("deployments/scale", [r["name"] for r in self.ok("GET", "/apis/apps/v1")
                                            ["resources"]])
        self.assertEqual(self.ok("GET", "/version")["minor"], "32")
        self.assertEqual(self.call("GET", "/apis/nope/v1")[0], 404)

    def test_server_metadata_and_generation(self):
        d = self.ok("POST", DEPLOY, deployment("web"), want=201)
        m = d["metadata"]
        self.assertEqual((m["generation"], d["spec"]["replicas"],
                          d["spec"]["strategy"]["rollingUpdate"]["maxSurge"]), (1, 1, "25%"))
        self.assertRegex(m["creationTimestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        # Metadata-only changes keep the generation, spec changes bump it, a no-op keeps the
        # resourceVersion.
        d = self.ok("PATCH", DEPLOY + "/web", {"metadata": {"labels": {"x": "y"}}},
                    "application/merge-patch+json")
        self.assertEqual(d["metadata"]["generation"], 1)
        rv = d["metadata"]["resourceVersion"]
        d = self.ok("PATCH", DEPLOY + "/web", {"metadata": {"labels": {"x": "y"}}},
                    "application/merge-patch+json")
        self.assertEqual(d["metadata"]["resourceVersion"], rv)
        d = self.ok("PATCH", DEPLOY + "/web", {"spec": {"replicas": 3}},
                    "application/merge-patch+json")
        self.assertEqual((d["metadata"]["generation"], d["metadata"]["uid"]), (2, m["uid"]))
        cm = self.ok("POST", CM, configmap("c"), want=201)
        self.assertNotIn("generation", cm["metadata"])
        self.assertEqual(cm["metadata"]["managedFields"][0]["manager"], "api-test")

    def test_patch_types(self):
        self.ok("POST", DEPLOY, deployment("web"), want=201)
        # Strategic merge: containers merge by name.
        d = self.ok("PATCH", DEPLOY + "/web",
                    {"spec": {"template": {"spec": {"containers": [
                        {"name": "side", "image": "busybox"}]}}}},
                    "application/strategic-merge-patch+json")
        self.assertEqual([c["name"] for c in d["spec"]["template"]["spec"]["containers"]],
                         ["c", "side"])
        # Merge patch: lists are replaced.
        d = self.ok("PATCH", DEPLOY + "/web",
                    {"spec": {"template": {"spec": {"containers": [
                        {"name": "only", "image": "busybox"}]}}}},
                    "application/merge-patch+json")
        self.assertEqual([c["name"] for c in d["spec"]["template"]["spec"]["containers"]],
                         ["only"])
        d = self.ok("PATCH", DEPLOY + "/web",
                    [{"op": "add", "path": "/metadata/labels", "value": {}},
                     {"op": "add", "path": "/metadata/labels/app.kubernetes.io~1name",
                      "value": "x"}], "application/json-patch+json")
        self.assertEqual(d["metadata"]["labels"], {"app.kubernetes.io/name": "x"})
        failures = [
            ("application/json-patch+json",
             [{"op": "test", "path": "/spec/replicas", "value": 9}], "", 422),
            ("application/merge-patch+json", {"spec": {}}, "?force=true", 422),
            ("application/merge-patch+json",
             {"metadata": {"resourceVersion": "1"}}, "", 409),
            ("text/plain", "x", "", 415),
            ("application/apply-patch+yaml", {"apiVersion": "apps/v1", "kind": "Deployment",
                                              "metadata": {"name": "web"}}, "", 422),
        ]
        for ctype, body, query, code in failures:
            with self.subTest(ctype=ctype, query=query):
                status, doc, _ = self.call("PATCH", DEPLOY + "/web" + query, body, ctype)
                self.assertEqual((status, doc["kind"]), (code, "Status"), doc)
        status, doc, _ = self.call("PATCH", DEPLOY + "/nope", {}, "application/merge-patch+json")
        self.assertEqual((status, doc["message"]), (404, 'deployments.apps "nope" not found'))

    def test_update_conflicts_and_name_checks(self):
        cm = self.ok("POST", CM, configmap("c"), want=201)
        cm["data"] = {"b": "2"}
        fresh = self.ok("PUT", CM + "/c", cm)
        status, doc, _ = self.call("PUT", CM + "/c", cm)
        self.assertEqual((status, doc["reason"]), (409, "Conflict"))
        del cm["metadata"]["resourceVersion"]  # unconditional update
        self.ok("PUT", CM + "/c", dict(cm, data={"c": "3"}))
        cases = [("PUT", CM + "/other", fresh, 400,
                  "the name of the object (c) does not match the name on the URL (other)"),
                 ("POST", "/api/v1/namespaces/kube-system/configmaps", fresh, 400,
                  "the namespace of the provided object does not match the namespace sent on "
                  "the request"),
                 ("POST", "/api/v1/namespaces/absent/configmaps", configmap("x"), 404,
                  'namespaces "absent" not found'),
                 ("POST", CM, {"kind": "ConfigMap", "apiVersion": "v1", "metadata": {}}, 422,
                  'ConfigMap "" is invalid: metadata.name: Required value: name or '
                  "generateName is required")]
        for method, path, body, code, message in cases:
            with self.subTest(message=message):
                status, doc, _ = self.call(method, path, body)
                self.assertEqual((status, doc["message"]), (code, message))

    def test_dry_run_stores_nothing(self):
        d = self.ok("POST", CM + "?dryRun=All", configmap("c"), want=201)
        self.assertEqual(d["metadata"]["name"], "c")
        self.assertEqual(self.call("GET", CM + "/c")[0], 404)
        self.ok("POST", CM, configmap("c"), want=201)
        self.ok("DELETE", CM + "/c?dryRun=All")
        self.ok("GET", CM + "/c")

    def test_status_subresource_is_separate(self):
        self.ok("POST", DEPLOY, dict(deployment("web"), status={"replicas": 5}), want=201)
        d = self.ok("GET", DEPLOY + "/web")
        self.assertNotIn("status", d)
        d = self.ok("PATCH", DEPLOY + "/web/status", {"status": {"readyReplicas": 1},
                                                      "spec": {"replicas": 9}},
                    "application/merge-patch+json")
        self.assertEqual((d["status"], d["spec"]["replicas"]), ({"readyReplicas": 1}, 1))
        d = self.ok("PATCH", DEPLOY + "/web", {"status": {"readyReplicas": 7}},
                    "application/merge-patch+json")
        self.assertEqual(d["status"], {"readyReplicas": 1})
        scale = self.ok("GET", DEPLOY + "/web/scale")
        self.assertEqual((scale["kind"], scale["spec"]["replicas"], scale["status"]["selector"]),
                         ("Scale", 1, "app=web"))

    def test_watch_streams_changes(self):
        rv = self.ok("GET", CM)["metadata"]["resourceVersion"]
        events = []

        def watch():
            c = http.client.HTTPConnection("127.0.0.1", self.info["port"], timeout=30)
            c.request("GET", f"{CM}?watch=true&resourceVersion={rv}&timeoutSeconds=2"
                             "&labelSelector=w%3D1")
            r = c.getresponse()
            for line in r:
                events.append(json.loads(line))
            c.close()

        t = threading.Thread(target=watch)
        t.start()
        time.sleep(0.3)
        self.ok("POST", CM, configmap("a", w="1"), want=201)
        self.ok("POST", CM, configmap("b", w="2"), want=201)
        self.ok("PATCH", CM + "/a", {"data": {"x": "y"}}, "application/merge-patch+json")
        self.ok("DELETE", CM + "/a")
        t.join(10)
        self.assertEqual([(e["type"], e["object"]["metadata"]["name"], e["object"]["kind"])
                          for e in events],
                         [("ADDED", "a", "ConfigMap"), ("MODIFIED", "a", "ConfigMap"),
                          ("DELETED", "a", "ConfigMap")])

    def test_watch_from_a_version_no_longer_kept_is_expired(self):
        rv = self.ok("GET", CM)["metadata"]["resourceVersion"]
        for i in range(31):
            self.ok("POST", CM, configmap(f"c{i}"), want=201)
        status, body, _ = self.call("GET", f"{CM}?watch=true&resourceVersion={rv}")
        event = json.loads(body) if isinstance(body, str) else body
        self.assertEqual((status, event["type"], event["object"]["code"],
                          event["object"]["reason"]), (200, "ERROR", 410, "Expired"))
        # The newest versions still watch normally.
        rv = self.ok("GET", CM)["metadata"]["resourceVersion"]
        status, body, _ = self.call("GET", f"{CM}?watch=true&resourceVersion={rv}"
                                         "&timeoutSeconds=1")
        self.assertEqual((status, body), (200, ""))

    def test_delete_propagation(self):
        for policy, left in (("Background", []), ("Foreground", []), ("Orphan", ["web-rs"])):
            with self.subTest(policy=policy):
                self.call("POST", "/_emulator/reset", control=True)
                d = self.ok("POST", DEPLOY, deployment("web"), want=201)
                rs = {"apiVersion": "apps/v1", "kind": "ReplicaSet",
                      "metadata": {"name": "web-rs", "ownerReferences": [
                          {"apiVersion": "apps/v1", "kind": "Deployment", "name": "web",
                           "uid": d["metadata"]["uid"], "controller": True}]},
                      "spec": deployment("x")["spec"]}
                self.ok("POST", "/apis/apps/v1/namespaces/default/replicasets", rs, want=201)
                doc = self.ok("DELETE", DEPLOY + "/web", {"propagationPolicy": policy})
                if policy == "Foreground":
                    self.assertEqual((doc["kind"], doc["metadata"]["finalizers"]),
                                     ("Deployment", ["foregroundDeletion"]))
                    self.assertIn("deletionTimestamp", doc["metadata"])
                else:
                    self.assertEqual((doc["kind"], doc["status"], doc["details"]["group"]),
                                     ("Status", "Success", "apps"))
                self.assertEqual(self.call("GET", DEPLOY + "/web")[0], 404)
                items = self.ok("GET", "/apis/apps/v1/replicasets")["items"]
                self.assertEqual([i["metadata"]["name"] for i in items], left)
                if left:
                    self.assertNotIn("ownerReferences", items[0]["metadata"])
        # Finalizers hold an object until they are removed.
        self.ok("POST", CM, dict(configmap("f"), metadata={"name": "f",
                                                          "finalizers": ["example.com/x"]}),
                want=201)
        d = self.ok("DELETE", CM + "/f")
        self.assertIn("deletionTimestamp", d["metadata"])
        self.ok("PATCH", CM + "/f", {"metadata": {"finalizers": None}},
                "application/merge-patch+json")
        self.assertEqual(self.call("GET", CM + "/f")[0], 404)

    def test_apply_creates_from_yaml_and_answers_201(self):
        body = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: y\ndata:\n  when: 2024-01-01\n"
        d = self.ok("PATCH", CM + "/y?fieldManager=zarn", body, "application/apply-patch+yaml",
                    want=201)
        self.assertEqual(d["data"], {"when": "2024-01-01"})
        self.assertEqual([(e["manager"], e["operation"]) for e in d["metadata"]["managedFields"]],
                         [("zarn", "Apply")])
        d = self.ok("PATCH", CM + "/y?fieldManager=zarn", body, "application/apply-patch+yaml")
        status, doc, _ = self.call("PATCH", CM + "/y?fieldManager=zarn",
                                   body.replace("kind: ConfigMap", "kind: Secret"),
                                   "application/apply-patch+yaml")
        self.assertEqual(status, 400)
        # Two appliers of one field: the second conflicts with the first unless forced.
        status, doc, _ = self.call("PATCH", CM + "/y?fieldManager=other",
                                   body.replace("2024-01-01", "x"),
                                   "application/apply-patch+yaml")
        self.assertEqual((status, doc["message"]),
                         (409, 'Apply failed with 1 conflict: conflict with "zarn": .data.when'))
        d = self.ok("PATCH", CM + "/y?fieldManager=other&force=true",
                    body.replace("2024-01-01", "x"), "application/apply-patch+yaml")
        self.assertEqual(d["data"]["when"], "x")


class PureFunctionsTest(unittest.TestCase):
    def test_label_selectors(self):
        labels = {"app": "web", "tier": "front", "n": "5"}
        cases = [("", True), ("app=web", True), ("app==web", True), ("app!=web", False),
                 ("missing!=x", True), ("app in (web,api)", True), ("app notin (web)", False),
                 ("missing notin (x)", True), ("app", True), ("!app", False), ("!missing", True),
                 ("app=web,tier=back", False), ("n>4", True), ("n<5", False),
                 ("app in ()", False), ("app = web , tier", True)]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(selection.labels_match(selection.parse_labels(text), labels),
                                 want)
        for bad in ("app in web", "a b", "app=web,", "-bad=x", "app=we b"):
            with self.subTest(bad=bad):
                with self.assertRaises(selection.SelectorError):
                    selection.parse_labels(bad)

    def test_strategic_merge_directives(self):
        live = {"spec": {"containers": [{"name": "a", "image": "1"}, {"name": "b", "image": "2"}],
                         "finalizers": ["x"], "args": ["p", "q"]}}
        cases = [
            ({"spec": {"containers": [{"name": "b", "$patch": "delete"}]}},
             {"containers": [{"name": "a", "image": "1"}], "finalizers": ["x"],
              "args": ["p", "q"]}),
            ({"spec": {"finalizers": ["y"], "args": ["r"]}},
             {"containers": live["spec"]["containers"], "finalizers": ["x", "y"],
              "args": ["r"]}),
            ({"spec": {"$deleteFromPrimitiveList/finalizers": ["x"],
                       "$setElementOrder/containers": [{"name": "b"}, {"name": "a"}]}},
             {"containers": live["spec"]["containers"], "finalizers": [], "args": ["p", "q"]}),
            ({"spec": {"$retainKeys": ["args"], "args": ["z"]}}, {"args": ["z"]}),
        ]
        for patch, want in cases:
            with self.subTest(patch=patch):
                self.assertEqual(merge.strategic_merge_patch(live, patch)["spec"], want)

    def test_field_sets_round_trip(self):
        obj = {"apiVersion": "v1", "kind": "Pod",
               "metadata": {"name": "p", "labels": {"a": "b"}, "finalizers": ["f"]},
               "spec": {"containers": [{"name": "c", "ports": [{"containerPort": 80}]}]}}
        fields = merge.field_set(obj)
        self.assertEqual(merge.decode_fields(merge.encode_fields(fields)), fields)
        self.assertEqual(sorted(merge.path_string(p) for p in fields), [
            '.metadata.finalizers[="f"]', ".metadata.labels.a",
            '.spec.containers[name="c"]', '.spec.containers[name="c"].name',
            '.spec.containers[name="c"].ports[containerPort=80,protocol="TCP"]',
            '.spec.containers[name="c"].ports[containerPort=80,protocol="TCP"].containerPort'])


if __name__ == "__main__":
    unittest.main()
