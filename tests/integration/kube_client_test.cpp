// The Kubernetes client against the kube emulator over HTTPS: every operation with a bearer
// token and with a client certificate, discovery of a custom resource created on the fly,
// readiness waits, and the faults a cluster can throw at the client.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/kube/client.h"
#include "platform/kube/kubeconfig.h"
#include "platform/kube/wait.h"
#include "support/fixture.h"
#include "support/kube_cluster.h"

namespace zarn::kube {
namespace {

using nlohmann::json;
using testing::KubeEmulator;
using testing::KubeFault;

// Each test starts its own emulator and owns it through emu_. Tests that loop over cases call
// Reset at the top of each round, so that objects, faults and recorded requests of one round do
// not reach the next.
class KubeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = KubeEmulator::Start();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may use emu_ without a
    // null check.
    ASSERT_NE(emu_, nullptr);
  }

  // Returns a value, so it cannot use ASSERT, which needs a void function. A failed load is
  // recorded and the test goes on with an empty config. The result is a copy whose fields the
  // caller may change before building a client.
  RestConfig Config(const std::string& context) {
    auto rc = testing::EmulatorConfig(*emu_, context);
    EXPECT_TRUE(rc) << rc.error().Text();
    return rc ? *rc : RestConfig{};
  }

  // Bad YAML marks the test as failed and yields an empty object instead of dereferencing an
  // error.
  static json Manifest(const std::string& yaml) {
    auto obj = ObjectFromYAML(yaml);
    EXPECT_TRUE(obj) << obj.error().Text();
    return obj ? *obj : json::object();
  }

  // No error text may reveal the credentials.
  void ExpectNoSecret(const Error& err) {
    EXPECT_EQ(err.Text().find(emu_->token()), std::string::npos) << err.Text();
    // The words stand in the header line of PEM private keys, so a leaked key shows up without
    // comparing against the key file.
    EXPECT_EQ(err.Text().find("PRIVATE KEY"), std::string::npos) << err.Text();
  }

  std::unique_ptr<KubeEmulator> emu_;
};

// Has no namespace on purpose: the tests rely on the client filling in its own, "team-a" in one
// and "default" in others. The label app is shared by the copies made below, while tier is changed
// to tell them apart.
const char* kConfigMap = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: cfg
  labels: {app: web, tier: front}
data:
  k: v
)";

// Starts at 2 replicas, so that a later apply with 5 can be told from a dry run that must leave 2.
const char* kDeployment = R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
  labels: {app: web}
spec:
  replicas: 2
  selector:
    matchLabels: {app: web}
  template:
    metadata:
      labels: {app: web}
    spec:
      containers:
      - name: nginx
        image: nginx:1.25
)";

TEST_F(KubeClientTest, EveryOperationWithTokenAndWithClientCertificate) {
  // The context name is also the value the emulator records as a request's auth, which the check
  // at the end of the round compares.
  for (const std::string context : {"token", "cert"}) {
    SCOPED_TRACE(context);
    // Both rounds create team-a and cfg, so leftovers would turn the second round's Create into
    // AlreadyExists. Requests kept from the token round would also fail the credential check of
    // the cert round.
    ASSERT_TRUE(emu_->Reset());
    RestConfig rc = Config(context);
    // Used for objects, references and lists that name no namespace themselves.
    rc.namespace_name = "team-a";
    auto client = Client::FromConfig(rc);

    // A cluster-scoped object: the namespace the others go to.
    ASSERT_TRUE(
        client->Create(Manifest("apiVersion: v1\nkind: Namespace\nmetadata: {name: team-a}\n")));

    // Dry runs store nothing.
    json cm = Manifest(kConfigMap);
    ASSERT_TRUE(client->Create(cm, {.dry_run = true}));
    auto absent = client->Get(RefOf(cm));
    ASSERT_FALSE(absent);
    EXPECT_TRUE(IsStatus(absent.error(), StatusReason::kNotFound)) << absent.error().Text();

    auto created = client->Create(cm);
    ASSERT_TRUE(created) << created.error().Text();
    EXPECT_EQ(StringAt(*created, {"metadata", "namespace"}), "team-a");
    auto again = client->Create(cm);
    ASSERT_FALSE(again);
    EXPECT_TRUE(IsStatus(again.error(), StatusReason::kAlreadyExists)) << again.error().Text();

    // Update with the current resourceVersion, then a stale one.
    json live = *client->Get(RefOf(cm));
    // Both copies carry the resourceVersion of the same read. Storing live moves the server's
    // version on, so the write of stale is refused with a conflict instead of replacing "v2" by
    // "v3".
    json stale = live;
    live["data"]["k"] = "v2";
    ASSERT_TRUE(client->Update(live));
    stale["data"]["k"] = "v3";
    auto conflict = client->Update(stale);
    ASSERT_FALSE(conflict);
    EXPECT_TRUE(IsStatus(conflict.error(), StatusReason::kConflict)) << conflict.error().Text();

    // Merge patch adds a label and keeps the others.
    ASSERT_TRUE(client->MergePatch(RefOf(cm), {{"metadata", {{"labels", {{"env", "dev"}}}}}}));
    json patched = *client->Get(RefOf(cm));
    // Comparing the whole object shows that env was added, that app and tier stayed, and that
    // nothing else came in.
    EXPECT_EQ(patched["metadata"]["labels"],
              (json{{"app", "web"}, {"tier", "front"}, {"env", "dev"}}));
    // Still "v2": the refused update stored nothing and the patch left the data alone.
    EXPECT_EQ(patched["data"]["k"], "v2");

    // Server-side apply creates, then updates; the dry run changes nothing.
    json dep = Manifest(kDeployment);
    auto applied = client->Apply(dep);
    ASSERT_TRUE(applied) << applied.error().Text();
    // Only the local manifest changes here. After the dry run the server must still hold 2, and
    // after the real apply 5.
    dep["spec"]["replicas"] = 5;
    ASSERT_TRUE(client->Apply(dep, {.dry_run = true}));
    EXPECT_EQ(IntAt(*client->Get(RefOf(dep)), {"spec", "replicas"}), 2);
    ASSERT_TRUE(client->Apply(dep));
    EXPECT_EQ(IntAt(*client->Get(RefOf(dep)), {"spec", "replicas"}), 5);

    // Lists: label selectors, one namespace and all of them.
    json other = Manifest(kConfigMap);
    // A namespace in the object wins over the client's team-a. Without it this Create would
    // collide with the team-a/cfg that already exists.
    other["metadata"]["namespace"] = "default";
    other["metadata"]["labels"]["tier"] = "back";
    ASSERT_TRUE(client->Create(other));
    // Gives the matches as sorted "namespace/name", since both objects are called cfg and the
    // order of a list should not matter. A failed list is recorded and gives an empty vector, so
    // the comparison fails as well.
    auto names = [&](const ListOptions& o) {
      std::vector<std::string> out;
      auto items = client->List("v1", "ConfigMap", o);
      EXPECT_TRUE(items) << items.error().Text();
      if (items) {
        for (const auto& i : *items) {
          EXPECT_EQ(i["kind"], "ConfigMap");
          out.push_back(StringAt(i, {"metadata", "namespace"}) + "/" +
                        StringAt(i, {"metadata", "name"}));
        }
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(names({.all_namespaces = true, .label_selector = "app=web"}),
              (std::vector<std::string>{"default/cfg", "team-a/cfg"}));
    // The comma means "and". Only default/cfg has tier=back; !missing asks that the key be absent,
    // which holds for both objects.
    EXPECT_EQ(names({.all_namespaces = true, .label_selector = "tier in (back),!missing"}),
              (std::vector<std::string>{"default/cfg"}));
    // Without all_namespaces the list falls back to team-a, so default/cfg is left out although it
    // carries app=web too.
    EXPECT_EQ(names({.label_selector = "app=web"}), (std::vector<std::string>{"team-a/cfg"}));

    // Delete, and wait until it is gone.
    ASSERT_TRUE(client->Delete(RefOf(cm)));
    // The reference is taken from the server's answer, which has the namespace filled in, while cm
    // has none. The second Delete below expects NotFound, so it must not run before the object is
    // really gone.
    ASSERT_TRUE(WaitForDeleted(
        *client, {RefOf(*created)},
        {.timeout = std::chrono::seconds(5), .poll_interval = std::chrono::milliseconds(50)}));
    auto gone = client->Delete(RefOf(cm));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(IsStatus(gone.error(), StatusReason::kNotFound));

    // Every request went with the chosen credentials.
    auto requests = emu_->Requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) EXPECT_EQ(r.auth, context) << r.method << " " << r.path;
    const auto& apply = *std::find_if(requests.begin(), requests.end(), [](const auto& r) {
      return r.content_type == "application/apply-patch+yaml";
    });
    // Server-side apply needs a field manager to own the fields it sets. With force=true, it takes
    // over fields that another manager holds instead of ending in a conflict.
    EXPECT_NE(apply.query.find("fieldManager=zarn-deployment-service"), std::string::npos);
    EXPECT_NE(apply.query.find("force=true"), std::string::npos);
  }
}

TEST_F(KubeClientTest, CustomResourceFoundRightAfterItsDefinition) {
  // The same client is used before and after the definition is created. A client that kept its
  // first failed lookup of Widget would fail the second apply.
  auto client = Client::FromConfig(Config("token"));
  json widget =
      Manifest("apiVersion: example.com/v1\nkind: Widget\nmetadata: {name: w1}\nspec: {size: 3}\n");
  auto before = client->Apply(widget);
  ASSERT_FALSE(before);
  EXPECT_NE(
      before.error().Text().find("no matches for kind \"Widget\" in version \"example.com/v1\""),
      std::string::npos)
      << before.error().Text();
  // The schema does not list spec.size, so preserve-unknown-fields is what keeps it from being
  // pruned.
  ASSERT_TRUE(client->Apply(Manifest(R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.com}
spec:
  group: example.com
  scope: Namespaced
  names: {plural: widgets, singular: widget, kind: Widget}
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
)")));
  // The definition is cluster-scoped, hence the empty namespace in the reference. The new kind can
  // be applied only once the server serves it, so the wait has to come before the second apply.
  ASSERT_TRUE(WaitForReady(
      *client, {{"apiextensions.k8s.io/v1", "CustomResourceDefinition", "", "widgets.example.com"}},
      {.timeout = std::chrono::seconds(5), .poll_interval = std::chrono::milliseconds(50)}));
  auto after = client->Apply(widget);
  ASSERT_TRUE(after) << after.error().Text();
  // The manifest names no namespace; the client has to learn from discovery that Widget is
  // namespaced and then fill in its own.
  EXPECT_EQ(StringAt(*after, {"metadata", "namespace"}), "default");
}

TEST_F(KubeClientTest, WaitsForReadinessWithProgressLines) {
  auto client = Client::FromConfig(Config("token"));
  json dep = Manifest(kDeployment);
  ASSERT_TRUE(client->Apply(dep));
  std::vector<std::string> lines;
  // A 300 ms limit with a poll every 50 ms leaves room for several polls of a Deployment nobody
  // has marked ready yet. The callback copies each line into a string, because a string_view need
  // not stay valid after the call.
  WaitOptions options{.timeout = std::chrono::milliseconds(300),
                      .poll_interval = std::chrono::milliseconds(50),
                      .log = [&](std::string_view l) { lines.emplace_back(l); }};
  ObjectRef ref{"apps/v1", "Deployment", "default", "web"};
  auto timed_out = WaitForReady(*client, {ref}, options);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(ErrWaitTimeout()));
  // Fatal, because lines[0] and lines[1] are read next.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "beginning wait for 1 resources with timeout of 0.3s");
  EXPECT_NE(lines[1].find("Deployment is not ready: default/web."), std::string::npos) << lines[1];

  ASSERT_TRUE(emu_->MarkReady("apps/v1", "Deployment", "default", "web"));
  // The same options object serves the waits below, so the longer limit applies to the Job as
  // well.
  options.timeout = std::chrono::seconds(5);
  auto ready = WaitForReady(*client, {ref}, options);
  EXPECT_TRUE(ready) << ready.error().Text();

  // Jobs count only when asked for, and a failed one ends the wait at once.
  ASSERT_TRUE(client->Apply(Manifest(R"(apiVersion: batch/v1
kind: Job
metadata: {name: once}
spec:
  template:
    spec:
      restartPolicy: Never
      containers: [{name: c, image: busybox}]
)")));
  ObjectRef job{"batch/v1", "Job", "default", "once"};
  ASSERT_TRUE(emu_->FailJob("default", "once"));
  // With wait_for_jobs still off, even a Job that has failed does not hold up the wait.
  EXPECT_TRUE(WaitForReady(*client, {job}, options));
  options.wait_for_jobs = true;
  auto failed = WaitForReady(*client, {job}, options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "job is failed: default/once");
}

TEST_F(KubeClientTest, FaultsEndInClearErrors) {
  struct Case {
    std::string name;
    KubeFault fault;           // injected when its path is set
    std::string token;         // replaces the configured one when set
    bool system_ca = false;    // trust the system store instead of the emulator's CA
    bool closed_port = false;  // a port nobody listens on
    std::string want;
    // kUnknown skips the status check. The rows for connecting, TLS, the dropped connection and
    // the time-out leave it so, because there the client gets no status from the server.
    StatusReason reason = StatusReason::kUnknown;
  };
  // Rows fill Case by position, so the order of its fields matters. A fault on /api/v1 hits
  // discovery, before any list is sent; one on the configmaps path lets discovery pass and hits
  // the list itself.
  std::vector<Case> cases = {
      {"unreachable server", {.path = ""}, "", false, true, "Couldn't connect to server"},
      {"TLS verification failure", {.path = ""}, "", true, false, "SSL certificate problem"},
      {"wrong token",
       {.path = ""},
       "not-the-token",
       false,
       false,
       "401 Unauthorized: Unauthorized",
       StatusReason::kUnauthorized},
      {"forbidden",
       {.path = "/api/v1/namespaces/default/configmaps",
        .status = 403,
        .body =
            R"({"kind":"Status","reason":"Forbidden","code":403,"message":"configmaps is forbidden: User \"x\" cannot list"})"},
       "",
       false,
       false,
       "403 Forbidden: configmaps is forbidden",
       StatusReason::kForbidden},
      {"discovery 404",
       {.path = "/api/v1", .status = 404},
       "",
       false,
       false,
       "no matches for kind \"ConfigMap\" in version \"v1\"",
       StatusReason::kNotFound},
      {"500 mid-list",
       {.path = "/api/v1/namespaces/default/configmaps", .status = 500},
       "",
       false,
       false,
       "500 InternalError: injected fault",
       StatusReason::kServerError},
      {"connection dropped mid-list",
       {.path = "/api/v1/namespaces/default/configmaps", .drop = true},
       "",
       false,
       false,
       "GET https://127.0.0.1:"},
      {"slow server beyond the time-out",
       {.path = "/api/v1/namespaces/default/configmaps", .status = 0, .delay_ms = 3000},
       "",
       false,
       false,
       "no complete answer within the time-out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows plant different faults on the same path, so the 403 of one must not answer for
    // the 500 of another.
    ASSERT_TRUE(emu_->Reset());
    if (!c.fault.path.empty()) {
      ASSERT_TRUE(emu_->InjectError(c.fault));
    }
    RestConfig rc = Config("token");
    if (!c.token.empty()) rc.bearer_token = c.token;
    // With no CA of its own the client falls back to the system store, which does not know the
    // emulator's CA.
    if (c.system_ca) rc.ca_pem.clear();
    if (c.closed_port) rc.host = "https://127.0.0.1:1";
    // The slow row delays its answer by 3000 ms, so the client has to give up after 1000 ms. The
    // limit of 2500 ms checked below lies under the delay, so a client that waited for the answer
    // would fail.
    auto client = Client::FromConfig(rc, {.connect_timeout_ms = 2000, .request_timeout_ms = 1000});
    auto start = std::chrono::steady_clock::now();
    auto got = client->List("v1", "ConfigMap");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
    if (c.reason != StatusReason::kUnknown) {
      EXPECT_TRUE(IsStatus(got.error(), c.reason));
    }
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    ExpectNoSecret(got.error());
  }
}

TEST_F(KubeClientTest, BrokenKubeconfigsNameWhatFailed) {
  testing::TempDir dir;
  // Only the client certificate is missing; the server, CA and key are the emulator's own. One
  // file serves both loads: "elsewhere" stops at the context lookup, while "broken" gets past it
  // and stops at reading the certificate.
  std::string base =
      "clusters:\n- name: emu\n  cluster:\n    server: " + emu_->base_url() +
      "\n    certificate-authority: " + emu_->ca_file() +
      "\nusers:\n- name: me\n  user:\n    client-certificate: " + (dir / "missing.crt") +
      "\n    client-key: " + emu_->client_key_file() +
      "\ncontexts:\n- name: broken\n  context: {cluster: emu, user: me}\n";
  testing::WriteFile(dir / "config", base);
  auto missing = LoadRestConfig({.explicit_path = dir / "config", .context = "elsewhere"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "context \"elsewhere\" does not exist");
  auto unreadable = LoadRestConfig({.explicit_path = dir / "config", .context = "broken"});
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().Text().find("unable to read client-certificate file: open " +
                                           (dir / "missing.crt")),
            std::string::npos)
      << unreadable.error().Text();
}

TEST_F(KubeClientTest, ARotatedTokenFileIsReadAgain) {
  testing::TempDir dir;
  testing::WriteFile(dir / "token", "expired-token\n");
  RestConfig rc = Config("token");
  // With the inline token left in, a successful request would not prove that the file was read.
  rc.bearer_token.clear();
  rc.bearer_token_file = dir / "token";
  // A zero interval makes the file due for reading at each request. With a longer one the second
  // Get could still send the expired token.
  auto client = Client::FromConfig(rc, {.token_reread = std::chrono::milliseconds(0)});
  auto refused = client->Get({"v1", "Namespace", "", "default"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsStatus(refused.error(), StatusReason::kUnauthorized));
  // Trimmed on both sides, as client-go trims it.
  testing::WriteFile(dir / "token", " \t" + emu_->token() + "\r\n");
  auto got = client->Get({"v1", "Namespace", "", "default"});
  EXPECT_TRUE(got) << got.error().Text();
}

TEST_F(KubeClientTest, OneClientServesManyThreads) {
  auto client = Client::FromConfig(Config("cert"));
  ASSERT_TRUE(client->Create(Manifest(kConfigMap)));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Six threads make ten calls each on one client: even rounds read and odd rounds patch, so five
  // of each per thread.
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Each thread patches a key of its own, t0 to t5. A merge patch without a resourceVersion
        // cannot conflict, so all six keys must survive beside k.
        auto got = i % 2 == 0 ? client->Get({"v1", "ConfigMap", "", "cfg"})
                              : client->MergePatch({"v1", "ConfigMap", "", "cfg"},
                                                   {{"data", {{"t" + std::to_string(t), "x"}}}});
        if (!got) ++failures;
      }
    });
  }
  // All threads must end before the counter is read and before the locals they refer to go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto cm = client->Get({"v1", "ConfigMap", "", "cfg"});
  ASSERT_TRUE(cm);
  EXPECT_EQ((*cm)["data"].size(), 7u);  // k and one key per thread
}

}  // namespace
}  // namespace zarn::kube
