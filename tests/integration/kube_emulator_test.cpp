// The real kubectl against the kube emulator over HTTPS: both kinds of credentials, discovery,
// create/get/apply/delete, label selectors across namespaces, server-side apply conflicts, the
// error texts kubectl prints, and faults injected from the test.

#include "support/kube_emulator.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fixture.h"
#include "support/process.h"

namespace zarn::testing {
namespace {

using nlohmann::json;

class KubeEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = KubeEmulator::Start();
    ASSERT_NE(emu_, nullptr);
  }

  // kubectl with the emulator's kubeconfig, a private discovery cache and no terminal.
  ProcessResult Kubectl(std::vector<std::string> args, const std::string& context = "token") {
    std::vector<std::string> argv = {"kubectl",
                                     "--kubeconfig",
                                     emu_->kubeconfig(),
                                     "--context",
                                     context,
                                     "--cache-dir",
                                     emu_->dir() / ("cache-" + context)};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    options.unset_env = {"KUBECONFIG"};
    auto r = RunProcess(argv, options);
    EXPECT_TRUE(r.started) << r.error;
    EXPECT_FALSE(r.timed_out) << "kubectl timed out: " << r.err;
    return r;
  }

  // Writes a manifest into the test folder and gives its path.
  std::string Manifest(const std::string& name, const std::string& text) {
    std::string path = emu_->dir() / name;
    WriteFile(path, text);
    return path;
  }

  // kubectl that must succeed; gives its standard output.
  std::string Ok(std::vector<std::string> args) {
    auto r = Kubectl(std::move(args));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
  }

  std::unique_ptr<KubeEmulator> emu_;
};

constexpr const char* kCrd = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.com}
spec:
  group: example.com
  names: {plural: widgets, singular: widget, kind: Widget, shortNames: [wd]}
  scope: Namespaced
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
)";

constexpr const char* kDeployment = R"(apiVersion: apps/v1
kind: Deployment
metadata: {name: web, labels: {app: web}}
spec:
  replicas: 2
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      containers:
      - name: nginx
        image: nginx:1.25
        ports: [{containerPort: 80}]
)";

TEST_F(KubeEmulatorTest, ListsNamespacesWithTokenAndWithClientCertificate) {
  for (const char* context : {"token", "cert"}) {
    SCOPED_TRACE(context);
    ASSERT_TRUE(emu_->ClearRequests());
    auto r = Kubectl({"get", "ns", "-o", "name"}, context);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out,
              "namespace/default\nnamespace/kube-node-lease\nnamespace/kube-public\n"
              "namespace/kube-system\n");
    auto requests = emu_->Requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& q : requests) {
      EXPECT_EQ(q.auth, context) << q.method << " " << q.path;
    }
    EXPECT_EQ(requests.back().path, "/api/v1/namespaces");
  }
  EXPECT_EQ(emu_->Requests().back().user, "emulator-admin");
}

TEST_F(KubeEmulatorTest, RefusesMissingOrWrongCredentials) {
  auto r = Kubectl({"get", "ns", "--token", "wrong"});
  EXPECT_EQ(r.exit_status, 1);
  // With a fresh cache discovery is refused first; kubectl then words the 401 itself.
  const std::string last =
      "error: You must be logged in to the server (the server has asked for the client to "
      "provide credentials)\n";
  ASSERT_GE(r.err.size(), last.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
  auto requests = emu_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().auth, "invalid");
}

TEST_F(KubeEmulatorTest, CreatesGetsAndDeletesConfigMaps) {
  std::string file = Manifest("cm.yaml", R"(apiVersion: v1
kind: ConfigMap
metadata: {name: cfg, labels: {k: v}}
data: {a: "1"}
)");
  auto r = Kubectl({"create", "-f", file});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "configmap/cfg created\n");
  r = Kubectl({"create", "-f", file});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error from server (AlreadyExists): error when creating \"" + file +
                       "\": configmaps \"cfg\" already exists\n");
  r = Kubectl({"get", "cm", "cfg", "-o", "json"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  json cm = json::parse(r.out);
  EXPECT_EQ(cm["data"], json({{"a", "1"}}));
  EXPECT_EQ(cm["metadata"]["namespace"], "default");
  EXPECT_EQ(cm["metadata"]["uid"].get<std::string>().size(), 36u);
  r = Kubectl({"delete", "cm", "cfg"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "configmap \"cfg\" deleted\n");
  r = Kubectl({"get", "cm", "cfg"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error from server (NotFound): configmaps \"cfg\" not found\n");
}

TEST_F(KubeEmulatorTest, InjectedServerErrorReachesKubectl) {
  KubeFault fault;
  fault.method = "GET";
  fault.path = "/api/v1/namespaces/default/configmaps";
  fault.status = 500;
  fault.body = R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
               R"("message":"etcd is having a bad day","reason":"InternalError","code":500})";
  ASSERT_TRUE(emu_->InjectError(fault));
  auto r = Kubectl({"get", "cm"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("Error from server (InternalError): etcd is having a bad day"),
            std::string::npos)
      << r.err;
  ASSERT_TRUE(emu_->ClearFaults());
  r = Kubectl({"get", "cm"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
}

TEST_F(KubeEmulatorTest, ServesCustomResourcesOnceTheirDefinitionExists) {
  std::string widget = Manifest("widget.yaml", R"(apiVersion: example.com/v1
kind: Widget
metadata: {name: w1}
spec: {size: 3}
)");
  // Validation would look for the kind's OpenAPI document first, and fail without it.
  auto r = Kubectl({"create", "-f", widget});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("error validating data: the server could not find the requested resource"),
            std::string::npos)
      << r.err;
  r = Kubectl({"create", "--validate=false", "-f", widget});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("no matches for kind \"Widget\" in version \"example.com/v1\""),
            std::string::npos)
      << r.err;

  EXPECT_EQ(Ok({"create", "-f", Manifest("crd.yaml", kCrd)}),
            "customresourcedefinition.apiextensions.k8s.io/widgets.example.com created\n");
  EXPECT_EQ(Ok({"create", "-f", widget}), "widget.example.com/w1 created\n");
  json w = json::parse(Ok({"get", "wd", "w1", "-o", "json"}));
  EXPECT_EQ(w["apiVersion"], "example.com/v1");
  EXPECT_EQ(w["spec"]["size"], 3);
  EXPECT_EQ(w["metadata"]["generation"], 1);
  json crd = json::parse(Ok({"get", "crd", "widgets.example.com", "-o", "json"}));
  EXPECT_EQ(crd["status"]["conditions"][1]["type"], "Established");
  EXPECT_EQ(crd["status"]["conditions"][1]["status"], "True");

  // Deleting the definition deletes its objects and stops serving the kind.
  Ok({"delete", "crd", "widgets.example.com"});
  r = Kubectl({"get", "widgets.example.com"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("the server doesn't have a resource type \"widgets\""), std::string::npos)
      << r.err;
}

TEST_F(KubeEmulatorTest, ServerSideApplyOwnsFieldsAndReportsConflicts) {
  std::string file = Manifest("deploy.yaml", kDeployment);
  EXPECT_EQ(Ok({"apply", "--server-side", "-f", file}), "deployment.apps/web serverside-applied\n");
  std::string rv = Ok({"get", "deploy", "web", "-o", "jsonpath={.metadata.resourceVersion}"});
  // The same configuration again changes nothing.
  EXPECT_EQ(Ok({"apply", "--server-side", "-f", file}), "deployment.apps/web serverside-applied\n");
  EXPECT_EQ(Ok({"get", "deploy", "web", "-o", "jsonpath={.metadata.resourceVersion}"}), rv);

  // Another manager takes .spec.replicas; applying a different value then conflicts.
  Ok({"scale", "deploy", "web", "--replicas", "3"});
  auto r = Kubectl({"apply", "--server-side", "-f", file});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(
      r.err.starts_with("error: Apply failed with 1 conflict: conflict with \"kubectl\" "
                        "with subresource \"scale\" using apps/v1 at "))
      << r.err;
  EXPECT_NE(r.err.find(": .spec.replicas\nPlease review the fields above"), std::string::npos)
      << r.err;
  EXPECT_EQ(Ok({"get", "deploy", "web", "-o", "jsonpath={.spec.replicas}"}), "3");

  Ok({"apply", "--server-side", "--force-conflicts", "-f", file});
  json d = json::parse(Ok({"get", "deploy", "web", "-o", "json", "--show-managed-fields"}));
  EXPECT_EQ(d["spec"]["replicas"], 2);
  EXPECT_EQ(d["metadata"]["generation"], 3);  // create, scale, forced apply
  std::string managers;
  for (const auto& e : d["metadata"]["managedFields"]) {
    managers += e["manager"].get<std::string>() + "/" + e["operation"].get<std::string>() + " ";
  }
  // The scaler lost its only field, so its entry is gone.
  EXPECT_EQ(managers, "kubectl/Apply ");
  EXPECT_EQ(d["spec"]["strategy"]["rollingUpdate"]["maxUnavailable"], "25%");

  // Removing a field from the configuration removes it from the object.
  std::string smaller = kDeployment;
  smaller.replace(smaller.find("  replicas: 2\n"), 14, "");
  Ok({"apply", "--server-side", "-f", Manifest("deploy2.yaml", smaller)});
  EXPECT_EQ(Ok({"get", "deploy", "web", "-o", "jsonpath={.spec.replicas}"}), "1");  // default
}

TEST_F(KubeEmulatorTest, SelectsConfigMapsAcrossNamespacesByLabel) {
  Ok({"create", "-f", Manifest("objs.yaml", R"(apiVersion: v1
kind: Namespace
metadata: {name: team-a}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: v, namespace: team-a, labels: {k: v}}
data: {a: "1"}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: w, namespace: default, labels: {k: w, tier: db}}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: none, namespace: default}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: v2, namespace: default, labels: {k: v, example.com/tier: web}}
)")});
  json list = json::parse(Ok({"get", "configmaps", "-A", "-l", "k=v", "-o", "json"}));
  ASSERT_EQ(list["items"].size(), 2u) << list.dump();
  EXPECT_EQ(list["items"][0]["metadata"]["namespace"], "default");
  EXPECT_EQ(list["items"][0]["metadata"]["name"], "v2");
  EXPECT_EQ(list["items"][0]["kind"], "ConfigMap");
  EXPECT_EQ(list["items"][1]["metadata"]["namespace"], "team-a");
  EXPECT_EQ(list["items"][1]["data"], json({{"a", "1"}}));

  struct Case {
    std::string selector;
    std::string names;
  };
  for (const auto& c : std::vector<Case>{{"k==v", "v2 v "},
                                         {"k!=v", "none w "},
                                         {"k in (v,w)", "v2 w v "},
                                         {"k notin (w)", "none v2 v "},
                                         {"k", "v2 w v "},
                                         {"!k", "none "},
                                         {"k=v,example.com/tier", "v2 "},
                                         {"k in (w), tier = db", "w "},
                                         {"k=nothing", ""}}) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(Ok({"get", "cm", "-A", "-l", c.selector, "-o",
                  "jsonpath={range .items[*]}{.metadata.name} {end}"}),
              c.names);
  }
  auto r = Kubectl({"get", "cm", "-A", "-l", "k in v"});
  EXPECT_EQ(r.exit_status, 1);
}

TEST_F(KubeEmulatorTest, ErrorsKubectlPrints) {
  std::string file = Manifest("deploy.yaml", kDeployment);
  Ok({"create", "-f", file});
  auto r = Kubectl({"get", "deploy", "nope"});
  EXPECT_EQ(r.err, "Error from server (NotFound): deployments.apps \"nope\" not found\n");
  r = Kubectl({"create", "-f", file});
  EXPECT_EQ(r.err, "Error from server (AlreadyExists): error when creating \"" + file +
                       "\": deployments.apps \"web\" already exists\n");

  // A replace with the resourceVersion of an older read.
  std::string stale = Manifest("stale.json", Ok({"get", "deploy", "web", "-o", "json"}));
  Ok({"label", "deploy", "web", "x=y"});
  r = Kubectl({"replace", "-f", stale});
  EXPECT_EQ(r.err, "Error from server (Conflict): error when replacing \"" + stale +
                       "\": Operation cannot be fulfilled on deployments.apps \"web\": the object "
                       "has been modified; please apply your changes to the latest version and "
                       "try again\n");

  r = Kubectl({"create", "-f", Manifest("bad.yaml", R"(apiVersion: v1
kind: ConfigMap
metadata: {name: Bad_Name}
)")});
  EXPECT_TRUE(
      r.err.starts_with("The ConfigMap \"Bad_Name\" is invalid: metadata.name: Invalid "
                        "value: \"Bad_Name\": a lowercase RFC 1123 subdomain"))
      << r.err;
  r = Kubectl({"delete", "ns", "default"});
  EXPECT_EQ(r.err,
            "Error from server (Forbidden): namespaces \"default\" is forbidden: this namespace "
            "may not be deleted\n");
}

TEST_F(KubeEmulatorTest, ClientSideApplyAndLabelKeepOtherFields) {
  std::string file = Manifest("ns.yaml", R"(apiVersion: v1
kind: Namespace
metadata: {name: team-a, labels: {owner: alice}}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: cfg, namespace: team-a}
data: {a: "1"}
)");
  EXPECT_EQ(Ok({"apply", "-f", file}), "namespace/team-a created\nconfigmap/cfg created\n");
  EXPECT_EQ(Ok({"apply", "-f", file}), "namespace/team-a unchanged\nconfigmap/cfg unchanged\n");
  Ok({"label", "ns", "team-a", "env=dev"});
  EXPECT_EQ(Ok({"get", "ns", "team-a", "-o", "jsonpath={.metadata.labels}"}),
            R"({"env":"dev","kubernetes.io/metadata.name":"team-a","owner":"alice"})");
}

TEST_F(KubeEmulatorTest, DeletedNamespaceTerminatesWithItsObjects) {
  emu_.reset();
  emu_ = KubeEmulator::Start({.termination_ms = 5000});
  ASSERT_NE(emu_, nullptr);
  Ok({"create", "-f", Manifest("ns.yaml", R"(apiVersion: v1
kind: Namespace
metadata: {name: team-a}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: cfg, namespace: team-a}
)")});
  EXPECT_EQ(Ok({"delete", "ns", "team-a", "--wait=false"}), "namespace \"team-a\" deleted\n");
  EXPECT_EQ(Ok({"get", "ns", "team-a", "-o", "jsonpath={.status.phase}"}), "Terminating");
  auto r = Kubectl({"create", "configmap", "late", "-n", "team-a", "--from-literal=a=b",
                    "--dry-run=client", "-o", "json"});
  r = Kubectl({"create", "-n", "team-a", "-f", Manifest("late.json", r.out)});
  EXPECT_EQ(r.err, "Error from server (Forbidden): error when creating \"" +
                       (emu_->dir() / "late.json") +
                       "\": configmaps \"late\" is forbidden: unable to create new content in "
                       "namespace team-a because it is being terminated\n");
  r = Kubectl({"delete", "ns", "team-a", "--wait=false"});
  EXPECT_NE(r.err.find("Error from server (Conflict): Operation cannot be fulfilled on namespaces "
                       "\"team-a\": The system is ensuring all content is removed from this "
                       "namespace.  Upon completion"),
            std::string::npos)
      << r.err;
  Ok({"wait", "--for=delete", "ns/team-a", "--timeout=20s"});
  EXPECT_EQ(Ok({"get", "cm", "-A", "-o", "name", "--field-selector", "metadata.namespace=team-a"}),
            "");
}

TEST_F(KubeEmulatorTest, ControlCallsSetReadinessStatus) {
  Ok({"create", "-f", Manifest("deploy.yaml", kDeployment)});
  json d = json::parse(Ok({"get", "deploy", "web", "-o", "json"}));
  EXPECT_FALSE(d.contains("status"));
  ASSERT_TRUE(emu_->MarkReady("apps/v1", "Deployment", "default", "web"));
  d = json::parse(Ok({"get", "deploy", "web", "-o", "json"}));
  EXPECT_EQ(d["status"]["observedGeneration"], d["metadata"]["generation"]);
  EXPECT_EQ(d["status"]["readyReplicas"], 2);
  EXPECT_EQ(d["status"]["conditions"][1]["reason"], "NewReplicaSetAvailable");
  // The controller's ReplicaSet: owned by the Deployment, the template plus pod-template-hash.
  json rs = json::parse(Ok({"get", "rs", "-l", "app=web", "-o", "json"}))["items"];
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0]["metadata"]["ownerReferences"][0]["uid"], d["metadata"]["uid"]);
  EXPECT_EQ(rs[0]["metadata"]["ownerReferences"][0]["controller"], true);
  std::string hash = rs[0]["metadata"]["labels"]["pod-template-hash"];
  EXPECT_EQ(rs[0]["metadata"]["name"], "web-" + hash);
  EXPECT_EQ(rs[0]["spec"]["template"]["metadata"]["labels"]["app"], "web");
  EXPECT_EQ(rs[0]["status"]["readyReplicas"], 2);
  EXPECT_EQ(rs[0]["status"]["observedGeneration"], rs[0]["metadata"]["generation"]);

  // A new template makes a new ReplicaSet and scales the old one down.
  Ok({"set", "image", "deploy/web", "nginx=nginx:1.27"});
  ASSERT_TRUE(emu_->MarkReady("apps/v1", "Deployment", "default", "web"));
  EXPECT_EQ(Ok({"get", "rs", "-o", "jsonpath={range .items[*]}{.spec.replicas} {end}"}).size(), 4u);
  Ok({"delete", "deploy", "web"});
  EXPECT_EQ(Ok({"get", "rs", "-o", "name"}), "");  // removed with their owner

  std::string job = Manifest("job.yaml", R"(apiVersion: batch/v1
kind: Job
metadata: {name: migrate}
spec:
  template:
    spec:
      restartPolicy: Never
      containers: [{name: m, image: busybox}]
)");
  Ok({"create", "-f", job});
  ASSERT_TRUE(emu_->FailJob("default", "migrate"));
  json j = json::parse(Ok({"get", "job", "migrate", "-o", "json"}));
  EXPECT_EQ(j["status"]["failed"], 7);  // backoffLimit defaults to 6
  EXPECT_EQ(j["status"]["conditions"][1]["type"], "Failed");
  EXPECT_FALSE(emu_->MarkReady("v1", "ConfigMap", "default", "x"));

  // Auto-ready: objects come out of the write already ready.
  ASSERT_TRUE(emu_->SetAutoReady(true));
  Ok({"delete", "job", "migrate"});
  Ok({"create", "-f", job});
  EXPECT_EQ(Ok({"get", "job", "migrate", "-o", "jsonpath={.status.conditions[1].type}"}),
            "Complete");
}

TEST_F(KubeEmulatorTest, FaultsLastForTheirCountAndCanDropTheConnection) {
  ASSERT_TRUE(emu_->InjectError({.path = "/api/v1/namespaces/default/configmaps", .count = 1}));
  auto r = Kubectl({"get", "cm", "-o", "name"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("Error from server (InternalError): injected fault"), std::string::npos)
      << r.err;
  EXPECT_EQ(Ok({"get", "cm", "-o", "name"}), "");

  ASSERT_TRUE(emu_->InjectError(
      {.method = "GET", .path = "/api/v1/namespaces/default/configmaps", .drop = true}));
  r = Kubectl({"get", "cm"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("unexpected EOF"), std::string::npos) << r.err;

  // A delay alone slows the request down and then serves it.
  ASSERT_TRUE(emu_->ClearFaults());
  ASSERT_TRUE(emu_->InjectError(
      {.path = "/api/v1/namespaces/default/configmaps", .status = 0, .delay_ms = 700}));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ok({"get", "cm", "-o", "name"}), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));

  // Without OpenAPI, kubectl's default validation cannot run.
  ASSERT_TRUE(emu_->InjectError({.path = "/openapi/v3", .status = 404}));
  r = Kubectl({"create", "-f", Manifest("deploy.yaml", kDeployment)});
  EXPECT_NE(r.err.find("failed to download openapi"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zarn::testing
