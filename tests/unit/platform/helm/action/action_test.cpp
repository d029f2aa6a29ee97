/*
 * Drives install, upgrade and uninstall against an emulated Kubernetes API server and checks three
 * things: the result returned, the objects left in the cluster, and the release records kept as
 * Secrets. The fixture wires one client, one storage and a captured log into the action config,
 * and small builders write charts to a temporary folder and load them. Actions block while they
 * wait for Jobs or Deployments, so tests either turn on auto-ready first or start a helper thread
 * that changes the object once it appears. The last test starts a child process and kills it, to
 * see how a half-finished install is taken up.
 */
#include "platform/helm/action/action.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/helm/chart/chart_loader.h"
#include "platform/helm/storage/storage_driver.h"
#include "platform/kube/client.h"
#include "support/fixture.h"
#include "support/kube_cluster.h"
#include "support/source.h"

namespace zarn::helm {
namespace {

using nlohmann::json;
using Files = std::map<std::string, std::string>;

std::string ChartYaml(const std::string& name, const std::string& version) {
  return "apiVersion: v2\nname: " + name + "\nversion: " + version + "\n";
}

// Both text arguments are pasted in as they are, so the caller indents them: two spaces for data
// lines, four for annotations. Data ends with a newline, annotations do not, because the newline
// before "data:" is added here.
std::string ConfigMap(const std::string& name, const std::string& data,
                      const std::string& annotations = "") {
  return "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name +
         (annotations.empty() ? "" : "\n  annotations:\n" + annotations) + "\ndata:\n" + data;
}

// The weight is quoted because annotation values must be strings. An empty policy leaves the
// delete-policy line out altogether, which gives the default behaviour. With backoffLimit 0 a Job
// gets no retries.
std::string HookJob(const std::string& name, const std::string& event, int weight,
                    const std::string& policy) {
  return "apiVersion: batch/v1\nkind: Job\nmetadata:\n  name: " + name +
         "\n  annotations:\n    helm.sh/hook: " + event + "\n    helm.sh/hook-weight: \"" +
         std::to_string(weight) + "\"\n" +
         (policy.empty() ? "" : "    helm.sh/hook-delete-policy: " + policy + "\n") +
         "spec:\n  backoffLimit: 0\n  template:\n    spec:\n      restartPolicy: Never\n"
         "      containers: [{name: c, image: busybox}]\n";
}

// The selector repeats the template's label, as the apps/v1 API requires. The object name is
// fixed, so two releases using this manifest in one namespace collide.
constexpr const char* kDeployment =
    "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\nspec:\n  replicas: 1\n"
    "  selector: {matchLabels: {app: web}}\n  template:\n    metadata: {labels: {app: web}}\n"
    "    spec: {containers: [{name: web, image: nginx}]}\n";

// The name must be the plural and the group joined by a dot. The schema preserves unknown fields,
// so a Widget can carry spec.size without declaring it.
constexpr const char* kCRD =
    "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n"
    "metadata:\n  name: widgets.example.com\nspec:\n  group: example.com\n"
    "  names: {kind: Widget, plural: widgets, singular: widget, listKind: WidgetList}\n"
    "  scope: Namespaced\n  versions:\n  - name: v1\n    served: true\n    storage: true\n"
    "    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}\n";

// Gives each test its own storage and config on top of the emulated cluster. The config holds
// plain pointers to the client and the storage, so both must outlive every action run with it. The
// cluster helpers look only in the "default" namespace.
class HelmActionTest : public testing::EmulatedClusterTest<> {
 protected:
  void SetUp() override {
    EmulatedClusterTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before client_ is used.
    if (HasFatalFailure()) return;
    storage_ = std::make_unique<Storage>(
        std::make_unique<KubeDriver>(KubeDriver::Kind::kSecret, client_.get(), "default"));
    cfg_.client = client_.get();
    cfg_.releases = storage_.get();
    // Short polling keeps the tests quick and is a small part of the 600 ms timeout used in the
    // wait test.
    cfg_.poll_interval = std::chrono::milliseconds(50);
    cfg_.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
  }

  std::shared_ptr<Chart> MakeChart(const std::string& name, const std::string& version,
                                   const Files& files) {
    // The running number keeps folders apart when a test builds the same name and version twice:
    // the first chart is app-1.0.0-1, the next ends in -2. Leftover templates of one chart can
    // therefore not slip into another.
    std::string root = dir_ / (name + "-" + version + "-" + std::to_string(++charts_));
    testing::WriteFile(root + "/Chart.yaml", ChartYaml(name, version));
    for (const auto& [path, data] : files) testing::WriteFile(root + "/" + path, data);
    auto chart = Load(root);
    EXPECT_TRUE(chart.has_value()) << chart.error().Text();
    // A failed load is recorded above, and the empty chart lets callers dereference the result
    // without a check of their own.
    return chart ? *chart : std::make_shared<Chart>();
  }

  bool Exists(const std::string& api_version, const std::string& kind, const std::string& name) {
    // Any failed Get counts as absent, whatever the error was.
    return client_->Get({api_version, kind, "default", name}).has_value();
  }

  json GetObject(const std::string& api_version, const std::string& kind, const std::string& name) {
    auto r = client_->Get({api_version, kind, "default", name});
    EXPECT_TRUE(r.has_value()) << kind << " " << name << ": " << r.error().Text();
    // The null value returned on failure can still be indexed by key, so a caller's comparison
    // fails instead of throwing.
    return r ? *r : json();
  }

  // Runs `step` once the object exists (polling), from another thread.
  std::future<void> WhenExists(const std::string& api_version, const std::string& kind,
                               const std::string& name, std::function<void()> step) {
    // The launch policy forces a separate thread at once; a deferred task would run only when
    // waited for, after the action that needs it. Capturing by value copies the strings, which are
    // often temporaries of the caller. Keep the returned future in a variable: its destructor
    // blocks until the task ends, so dropping it would stall the test before the action starts.
    return std::async(std::launch::async, [=, this] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!Exists(api_version, kind, name)) {
        // Gives up without running the step, so the thread ends even when the object never
        // appears.
        if (std::chrono::steady_clock::now() > deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      step();
    });
  }

  // Folds status and description into one string, such as "deployed: Install complete". A record
  // that cannot be read yields its error text, so a failed comparison shows why.
  std::string Status(const std::string& name, int64_t version) {
    auto r = storage_->Get(name, version);
    return r ? r->Status() + ": " + r->info->description : r.error().Text();
  }

  bool Logged(const std::string& line) {
    // Takes the same lock as the log callback, since a line may be added from another thread. Only
    // a whole line matches, not a part of one.
    std::lock_guard lock(log_mu_);
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }

  testing::TempDir dir_;
  int charts_ = 0;
  std::unique_ptr<Storage> storage_;
  ActionConfig cfg_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(HelmActionTest, InstallCreatesCRDsObjectsAndRunsHooksByWeight) {
  // Without auto-ready the hook Jobs would never complete and the install would keep waiting for
  // them.
  ASSERT_TRUE(emu_->SetAutoReady(true));
  auto chart = MakeChart(
      "app", "1.0.0",
      {{"crds/widget.yaml", kCRD},
       {"templates/cm.yaml",
        ConfigMap(
            "app-cm",
            "  kube: {{ .Capabilities.KubeVersion.Version }}\n"
            "  deployments: \"{{ .Capabilities.APIVersions.Has \"apps/v1/Deployment\" }}\"\n"
            "  widgets: \"{{ .Capabilities.APIVersions.Has \"example.com/v1/Widget\" }}\"\n")},
       {"templates/widget.yaml",
        "apiVersion: example.com/v1\nkind: Widget\nmetadata:\n  name: w1\nspec: {size: 2}\n"},
       {"templates/hook-late.yaml", HookJob("late", "pre-install", 5, "hook-succeeded")},
       {"templates/hook-early.yaml", HookJob("early", "pre-install", -3, "")},
       {"templates/hook-post.yaml", HookJob("post", "post-install", 0, "hook-succeeded")}});
  // Drops the requests recorded so far, so the order checked below is that of the install alone.
  ASSERT_TRUE(emu_->ClearRequests());

  InstallOptions o;
  o.release_name = "app";
  auto rel = Install(cfg_, *chart, value::Value(), o);
  ASSERT_TRUE(rel.has_value()) << rel.error().Text();
  EXPECT_EQ(rel->Status(), kStatusDeployed);

  // Hooks by weight before the release's objects, post-install after them; the CRD first.
  std::vector<std::string> creates;
  for (const auto& r : emu_->Requests()) {
    if (r.method != "POST") continue;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which
    // is_object then filters out. Secrets are left out because the release records are stored as
    // Secrets.
    auto body = json::parse(r.body, nullptr, false);
    if (body.is_object() && body["kind"] != "Secret") {
      creates.push_back(body["kind"].get<std::string>() + "/" +
                        body["metadata"]["name"].get<std::string>());
    }
  }
  // The template list names the late hook first, so only the weights, -3 before 5, can put early
  // ahead of it.
  EXPECT_EQ(creates,
            (std::vector<std::string>{"CustomResourceDefinition/widgets.example.com", "Job/early",
                                      "Job/late", "ConfigMap/app-cm", "Widget/w1", "Job/post"}));

  // Rendered with the server's version and kinds, the chart's own CRD included.
  json cm = GetObject("v1", "ConfigMap", "app-cm");
  EXPECT_EQ(cm["data"], json({{"kube", "v1.32.0"}, {"deployments", "true"}, {"widgets", "true"}}));
  EXPECT_EQ(cm["metadata"]["labels"]["app.kubernetes.io/managed-by"], "Helm");
  EXPECT_EQ(cm["metadata"]["annotations"]["meta.helm.sh/release-name"], "app");
  EXPECT_EQ(cm["metadata"]["annotations"]["meta.helm.sh/release-namespace"], "default");
  EXPECT_TRUE(Exists("example.com/v1", "Widget", "w1"));
  // hook-succeeded removes its Job; the default policy keeps it until the next run.
  EXPECT_FALSE(Exists("batch/v1", "Job", "late"));
  EXPECT_FALSE(Exists("batch/v1", "Job", "post"));
  EXPECT_TRUE(Exists("batch/v1", "Job", "early"));
  // Hooks do not get the managed-by label that the release's own objects carry.
  EXPECT_FALSE(GetObject("batch/v1", "Job", "early")["metadata"].contains("labels"));

  // The record as storage (and so Helm) reads it back.
  auto stored = storage_->Get("app", 1);
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  EXPECT_EQ(stored->Status(), kStatusDeployed);
  EXPECT_EQ(stored->info->description, "Install complete");
  EXPECT_EQ(stored->manifest, rel->manifest);
  EXPECT_NE(stored->manifest.find("# Source: app/templates/cm.yaml"), std::string::npos);
  ASSERT_EQ(stored->hooks.size(), 3u);
  // All three hooks keep their outcome in the record, although two of the Jobs have already been
  // deleted.
  for (const Hook& h : stored->hooks) {
    EXPECT_EQ(h.last_run.phase, "Succeeded") << h.name;
  }
  // Installing the name again is refused; the CRD already present is skipped.
  auto again = Install(cfg_, *chart, value::Value(), o);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "cannot re-use a name that is still in use");
  o.release_name = "app2";
  // This chart holds nothing but the CRD, so the install cannot stumble over objects owned by the
  // first release.
  chart = MakeChart("app2", "1.0.0", {{"crds/widget.yaml", kCRD}});
  ASSERT_TRUE(Install(cfg_, *chart, value::Value(), o).has_value());
  EXPECT_TRUE(Logged("CRD widgets.example.com is already present. Skipping."));
}

TEST_F(HelmActionTest, InstallRefusesBadNamesAndForeignObjects) {
  auto chart = MakeChart("app", "1.0.0", {{"templates/cm.yaml", ConfigMap("taken", "  k: v\n")}});
  // Created directly through the client, without Helm's label and annotations, so the release
  // cannot claim it as its own.
  ASSERT_TRUE(client_
                  ->Create(json::parse(R"({"apiVersion":"v1","kind":"ConfigMap",)"
                                       R"("metadata":{"name":"taken","namespace":"default"}})"))
                  .has_value());
  // The first case fails on the name alone, because of the capitals and the underscore. The second
  // has a valid name and gets as far as the ownership check, whose message lists each missing key.
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"Bad_Name",
       "release name \"Bad_Name\": invalid release name, must match regex "
       "^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$ and the length must "
       "not be longer than 53"},
      {"app",
       "Unable to continue with install: ConfigMap \"taken\" in namespace \"default\" exists and "
       "cannot be imported into the current release: invalid ownership metadata; label "
       "validation error: missing key \"app.kubernetes.io/managed-by\": must be set to \"Helm\"; "
       "annotation validation error: missing key \"meta.helm.sh/release-name\": must be set to "
       "\"app\"; annotation validation error: missing key \"meta.helm.sh/release-namespace\": "
       "must be set to \"default\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallOptions o;
    o.release_name = c.name;
    auto rel = Install(cfg_, *chart, value::Value(), o);
    ASSERT_FALSE(rel.has_value());
    EXPECT_EQ(rel.error().Text(), c.error);
  }
  // The ownership check comes before the record is written, so the refused install leaves no
  // revision behind. History reports an error when a name has no records.
  EXPECT_FALSE(storage_->History("app").has_value());
}

TEST_F(HelmActionTest, FailingHookJobFailsTheRelease) {
  auto chart =
      MakeChart("app", "1.0.0",
                {{"templates/cm.yaml", ConfigMap("app-cm", "  k: v\n")},
                 {"templates/hook.yaml", HookJob("migrate", "pre-install", 0, "hook-failed")}});
  // Install blocks until the hook Job ends, so the failure has to come from another thread, and
  // that thread must be started first. Auto-ready stays off here, or the Job could succeed before
  // it is failed.
  auto failer = WhenExists("batch/v1", "Job", "migrate",
                           [] { EXPECT_TRUE(emu_->FailJob("default", "migrate")); });
  InstallOptions o;
  o.release_name = "app";
  auto rel = Install(cfg_, *chart, value::Value(), o);
  failer.wait();
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().Text(), "failed pre-install: job migrate failed: BackoffLimitExceeded");
  // The stored description wraps the returned error in a sentence naming the release, so both
  // texts are checked.
  EXPECT_EQ(Status("app", 1),
            "failed: Release \"app\" failed: failed pre-install: job migrate failed: "
            "BackoffLimitExceeded");
  EXPECT_FALSE(Exists("batch/v1", "Job", "migrate"));  // hook-failed deletes it
  EXPECT_FALSE(Exists("v1", "ConfigMap", "app-cm"));   // nothing after the failed hook
}

TEST_F(HelmActionTest, WaitEndsWhenReadyOrTimesOut) {
  auto chart = MakeChart("app", "1.0.0", {{"templates/web.yaml", kDeployment}});
  // The pause starts only after the Deployment is seen, which is after t0. An install that really
  // waits therefore takes at least 300 ms, and one that ignores the wait option is likely to
  // return sooner.
  auto marker = WhenExists("apps/v1", "Deployment", "web", [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(emu_->MarkReady("apps/v1", "Deployment", "default", "web"));
  });
  InstallOptions o;
  o.release_name = "ready";
  o.wait = true;
  o.timeout = std::chrono::seconds(20);
  auto t0 = std::chrono::steady_clock::now();
  auto rel = Install(cfg_, *chart, value::Value(), o);
  marker.wait();
  ASSERT_TRUE(rel.has_value()) << rel.error().Text();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_EQ(Status("ready", 1), "deployed: Install complete");

  // Both releases create a Deployment named web. The first must be gone, or the second would be
  // refused for foreign ownership instead of timing out.
  ASSERT_TRUE(Uninstall(cfg_, "ready", {}).has_value());
  o.release_name = "never";
  // The marker thread has already run its single step, so nothing makes this Deployment ready and
  // the wait must run out.
  o.timeout = std::chrono::milliseconds(600);
  rel = Install(cfg_, *chart, value::Value(), o);
  ASSERT_FALSE(rel.has_value());
  // The error is matched by identity here, while the record below keeps only its text.
  EXPECT_TRUE(rel.error().Is(ErrWaitTimeout()));
  EXPECT_EQ(Status("never", 1),
            "failed: Release \"never\" failed: timed out waiting for the condition");
}

TEST_F(HelmActionTest, UpgradePatchesDeletesRemovedAndSupersedes) {
  ASSERT_TRUE(emu_->SetAutoReady(true));
  std::string keep = "    helm.sh/resource-policy: keep";
  // Compared with this chart, the next one changes x, drops the key gone, leaves out the
  // ConfigMaps b and kept, and adds c and a hook. Each difference is checked after the upgrade.
  auto v1 = MakeChart("app", "1.0.0",
                      {{"templates/a.yaml", ConfigMap("a", "  x: \"1\"\n  gone: \"yes\"\n")},
                       {"templates/b.yaml", ConfigMap("b", "  y: \"1\"\n")},
                       {"templates/kept.yaml", ConfigMap("kept", "  z: \"1\"\n", keep)},
                       {"values.yaml", "greeting: hello\n"}});
  // A lower version, then the same version again.
  auto v0 = MakeChart("app", "0.9.0",
                      {{"templates/a.yaml", ConfigMap("a", "  x: \"2\"\n")},
                       {"templates/c.yaml", ConfigMap("c", "  g: {{ .Values.greeting }}\n")},
                       {"templates/hook.yaml", HookJob("up", "pre-upgrade", 0, "")},
                       {"values.yaml", "greeting: hello\n"}});
  InstallOptions io;
  io.release_name = "app";
  value::Value vals = value::Value::NewMap();
  // Overrides the chart's default greeting, so that the upgrade can show which of the two it uses.
  vals.AsMap()->items["greeting"] = value::Value(std::string("hi"));
  ASSERT_TRUE(Install(cfg_, *v1, vals, io).has_value());
  // Someone else's field on the live object survives the patch.
  ASSERT_TRUE(client_
                  ->MergePatch({"v1", "ConfigMap", "default", "a"},
                               json{{"metadata", {{"labels", {{"extra", "1"}}}}}})
                  .has_value());

  UpgradeOptions uo;
  auto up = Upgrade(cfg_, "app", *v0, value::Value(), uo);
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  EXPECT_EQ(up->version, 2);
  // The upgrade is given no values, so it takes over those of revision 1. That is why c later
  // holds "hi" and not the default "hello" from its own chart.
  EXPECT_TRUE(Logged("copying values from app (v1) to new release."));
  json a = GetObject("v1", "ConfigMap", "a");
  // The patch weighs the old manifest, the new one and the live object. The key gone was in the
  // old manifest and not in the new, so it is removed; the label extra was in neither, so it
  // stays.
  EXPECT_EQ(a["data"], json({{"x", "2"}}));
  EXPECT_EQ(a["metadata"]["labels"]["extra"], "1");
  // Both b and kept are missing from the new chart, but only b is deleted, because kept carries
  // the keep policy.
  EXPECT_FALSE(Exists("v1", "ConfigMap", "b"));
  EXPECT_TRUE(Exists("v1", "ConfigMap", "kept"));
  EXPECT_EQ(GetObject("v1", "ConfigMap", "c")["data"]["g"], "hi");
  EXPECT_TRUE(Exists("batch/v1", "Job", "up"));
  // Only the status of the old revision changes; its description stays as the install wrote it.
  EXPECT_EQ(Status("app", 1), "superseded: Install complete");
  EXPECT_EQ(Status("app", 2), "deployed: Upgrade complete");

  // Same chart again, forced: objects replaced, the previous hook Job recreated.
  uo.force = true;
  up = Upgrade(cfg_, "app", *v0, value::Value(), uo);
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  EXPECT_EQ(Status("app", 2), "superseded: Upgrade complete");
  EXPECT_EQ(Status("app", 3), "deployed: Upgrade complete");
  EXPECT_EQ(GetObject("v1", "ConfigMap", "a")["data"], json({{"x", "2"}}));

  // A manifest the server cannot map stops the upgrade before anything is stored or changed.
  auto bad = MakeChart(
      "app", "2.0.0",
      {{"templates/bad.yaml", "apiVersion: example.com/v1\nkind: Nothing\nmetadata: {name: n}\n"}});
  auto refused = Upgrade(cfg_, "app", *bad, value::Value(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with(
      "unable to build kubernetes objects from new release manifest: "))
      << refused.error().Text();
  // Revision 3 is the latest, so a stored attempt would have been number 4.
  EXPECT_FALSE(storage_->Get("app", 4).has_value());
  EXPECT_TRUE(Exists("v1", "ConfigMap", "a"));
  auto missing = Upgrade(cfg_, "none", *v0, value::Value(), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "\"none\" has no deployed releases");
}

TEST_F(HelmActionTest, UpgradeFailureIsRecordedNotRolledBack) {
  auto v1 = MakeChart("app", "1.0.0", {{"templates/a.yaml", ConfigMap("a", "  x: \"1\"\n")}});
  auto v2 = MakeChart("app", "2.0.0",
                      {{"templates/a.yaml", ConfigMap("a", "  x: \"2\"\n")},
                       {"templates/hook.yaml", HookJob("post", "post-upgrade", 0, "")}});
  InstallOptions io;
  io.release_name = "app";
  ASSERT_TRUE(Install(cfg_, *v1, value::Value(), io).has_value());
  // Auto-ready is off, so the Job stays open until this thread fails it. The hook runs after the
  // objects are patched, which makes the failure come late.
  auto failer =
      WhenExists("batch/v1", "Job", "post", [] { EXPECT_TRUE(emu_->FailJob("default", "post")); });
  auto up = Upgrade(cfg_, "app", *v2, value::Value(), {});
  failer.wait();
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().Text(), "post-upgrade hooks failed: job post failed: BackoffLimitExceeded");
  EXPECT_EQ(Status("app", 2),
            "failed: Upgrade \"app\" failed: post-upgrade hooks failed: job post failed: "
            "BackoffLimitExceeded");
  // Revision 1 is marked superseded only when an upgrade succeeds, so it still reads as deployed.
  // The live ConfigMap already holds the new value, because a failed upgrade does not undo its
  // patches.
  EXPECT_EQ(Status("app", 1), "deployed: Install complete");
  EXPECT_EQ(GetObject("v1", "ConfigMap", "a")["data"]["x"], "2");
}

TEST_F(HelmActionTest, UninstallRunsHooksKeepsPolicyAndRemovesRecords) {
  ASSERT_TRUE(emu_->SetAutoReady(true));
  std::string keep = "    helm.sh/resource-policy: keep";
  auto chart = MakeChart("app", "1.0.0",
                         {{"templates/a.yaml", ConfigMap("a", "  x: \"1\"\n")},
                          {"templates/web.yaml", kDeployment},
                          {"templates/kept.yaml", ConfigMap("kept", "  z: \"1\"\n", keep)},
                          {"templates/pre.yaml", HookJob("pre", "pre-delete", 0, "")},
                          {"templates/post.yaml", HookJob("post", "post-delete", 0, "")}});
  // The order of the rounds matters. The first removes the record and frees the name; with the
  // history kept first, the second install would be refused. The ConfigMap kept survives round
  // one, and round two can adopt it because it still bears the metadata of the same release.
  for (bool keep_history : {false, true}) {
    SCOPED_TRACE(keep_history);
    InstallOptions io;
    io.release_name = "app";
    ASSERT_TRUE(Install(cfg_, *chart, value::Value(), io).has_value());
    UninstallOptions uo;
    uo.dry_run = true;
    auto dry = Uninstall(cfg_, "app", uo);
    ASSERT_TRUE(dry.has_value()) << dry.error().Text();
    // The dry run must leave the objects alone, and the real uninstall below needs the record it
    // leaves in place.
    EXPECT_TRUE(Exists("v1", "ConfigMap", "a"));

    uo.dry_run = false;
    uo.keep_history = keep_history;
    // Waiting makes the absence checks below reliable, since the call returns after the deletions
    // are done.
    uo.wait = true;
    auto res = Uninstall(cfg_, "app", uo);
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(res->info,
              "These resources were kept due to the resource policy:\n[ConfigMap] kept\n");
    EXPECT_FALSE(Exists("v1", "ConfigMap", "a"));
    EXPECT_FALSE(Exists("apps/v1", "Deployment", "web"));
    EXPECT_TRUE(Exists("v1", "ConfigMap", "kept"));
    // The hook Jobs are not part of the manifest and have the default policy, so the uninstall
    // leaves them in the cluster.
    EXPECT_TRUE(Exists("batch/v1", "Job", "pre"));
    EXPECT_TRUE(Exists("batch/v1", "Job", "post"));
    if (keep_history) {
      // With the history kept, revision 1 stays readable under a new status; otherwise the whole
      // history is gone.
      EXPECT_EQ(Status("app", 1), "uninstalled: Uninstallation complete");
    } else {
      EXPECT_FALSE(storage_->History("app").has_value());
    }
  }
  // The kept history makes the name re-usable only with replace.
  InstallOptions io;
  io.release_name = "app";
  io.replace = true;
  auto again = Install(cfg_, *chart, value::Value(), io);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // The uninstalled revision 1 still takes up its number, so the new install becomes revision 2.
  EXPECT_EQ(again->version, 2);
  auto gone = Uninstall(cfg_, "nothing", {});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "uninstall: Release not loaded: nothing: release: not found");
}

TEST_F(HelmActionTest, DryRunsStoreNothing) {
  ASSERT_TRUE(emu_->SetAutoReady(true));
  auto chart = MakeChart(
      "app", "1.0.0",
      {{"templates/cm.yaml", ConfigMap("cm", "  kube: {{ .Capabilities.KubeVersion.Version }}\n")},
       {"templates/hook.yaml", HookJob("h", "pre-install", 0, "")}});
  InstallOptions o;
  o.release_name = "app";
  o.dry_run = true;
  auto rel = Install(cfg_, *chart, value::Value(), o);
  ASSERT_TRUE(rel.has_value()) << rel.error().Text();
  EXPECT_EQ(rel->info->description, "Dry run complete");
  // The hook is listed in the result although it was not run.
  EXPECT_EQ(rel->hooks.size(), 1u);
  EXPECT_NE(rel->manifest.find("kind: ConfigMap"), std::string::npos);

  // Client-only: no cluster at all, the default Kubernetes version.
  ActionConfig offline;
  // The offline config has no client and no storage set, so the render has to manage without a
  // cluster. Dry run is still on from above.
  o.client_only = true;
  auto local = Install(offline, *chart, value::Value(), o);
  ASSERT_TRUE(local.has_value()) << local.error().Text();
  // The emulator reports v1.32.0, so this value cannot have come from the server.
  EXPECT_NE(local->manifest.find("kube: v1.31.0"), std::string::npos) << local->manifest;

  // Succeeding here also shows that the dry run created no cm, since one owned by the release app
  // would block this install.
  ASSERT_TRUE(
      Install(cfg_, *chart, value::Value(), InstallOptions{.release_name = "real"}).has_value());
  UpgradeOptions uo;
  uo.dry_run = true;
  auto up = Upgrade(cfg_, "real", *chart, value::Value(), uo);
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  // The result carries the number the upgrade would get, while the last check finds no such
  // revision stored.
  EXPECT_EQ(up->version, 2);

  EXPECT_FALSE(storage_->History("app").has_value());
  EXPECT_FALSE(storage_->Get("real", 2).has_value());
}

TEST_F(HelmActionTest, InstallCreatesItsNamespaceWhenAsked) {
  // lookup reads the live cluster during a real install.
  auto chart = MakeChart(
      "app", "1.0.0",
      {{"templates/cm.yaml",
        ConfigMap(
            "cm",
            "  seen: {{ (lookup \"v1\" \"Namespace\" \"\" \"default\").metadata.name }}\n")}});
  InstallOptions o;
  o.release_name = "app";
  o.namespace_name = "fresh";
  o.create_namespace = true;
  auto rel = Install(cfg_, *chart, value::Value(), o);
  ASSERT_TRUE(rel.has_value()) << rel.error().Text();
  // A Namespace is cluster-scoped, so the namespace field stays empty. The client is used directly
  // because the fixture's helpers look only in "default".
  auto ns = client_->Get({"v1", "Namespace", "", "fresh"});
  ASSERT_TRUE(ns.has_value()) << ns.error().Text();
  EXPECT_EQ((*ns)["metadata"]["labels"]["name"], "fresh");
  auto cm = client_->Get({"v1", "ConfigMap", "fresh", "cm"});
  ASSERT_TRUE(cm.has_value()) << cm.error().Text();
  EXPECT_EQ((*cm)["metadata"]["annotations"]["meta.helm.sh/release-namespace"], "fresh");
  EXPECT_EQ((*cm)["data"]["seen"], "default");
}

// A process killed in the middle of an install leaves a pending record; the next install of a
// later process marks it failed and installs afresh.
TEST_F(HelmActionTest, InstallAfterAKilledInstall) {
  std::string chart_dir = dir_ / "killed";
  testing::WriteFile(chart_dir + "/Chart.yaml", ChartYaml("killed", "1.0.0"));
  testing::WriteFile(chart_dir + "/templates/cm.yaml", ConfigMap("killed-cm", "  k: v\n"));
  testing::WriteFile(chart_dir + "/templates/hook.yaml",
                     HookJob("slow", "pre-install", 0, ""));  // never completes: no auto-ready
  // A separate process is needed because an install on a thread of this one could not be killed.
  // The child works on the same cluster through the kubeconfig and keeps its records in the same
  // place as storage_.
  testing::ChildProcess child;
  ASSERT_TRUE(child.Start(
      {testing::BinaryPath("tests/helm_action_child"), emu_->kubeconfig(), chart_dir, "killed"}))
      << child.error();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Once the hook Job exists, the pending record has been written and the install is stuck
  // waiting, so the kill lands at a known point.
  while (!Exists("batch/v1", "Job", "slow") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ASSERT_TRUE(Exists("batch/v1", "Job", "slow")) << child.Stderr();
  // SIGKILL cannot be caught, so the child gets no chance to mark its record as failed. Waiting
  // for its end makes sure that it changes nothing after the status is read.
  child.Signal(SIGKILL);
  ASSERT_TRUE(child.Wait(std::chrono::seconds(10)).has_value());
  EXPECT_EQ(Status("killed", 1), "pending-install: Initial install underway");

  // Another install from this process while it counts as older than the record: in progress.
  auto chart = Load(chart_dir);
  ASSERT_TRUE(chart.has_value());
  InstallOptions o;
  o.release_name = "killed";
  auto busy = Install(cfg_, **chart, value::Value(), o);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().Text(), "cannot re-use a name that is still in use");

  cfg_.process_start = golang::Time::Now();  // as after a restart
  // Turned on only now: earlier, the child's hook could have completed and the install might have
  // finished before the kill.
  ASSERT_TRUE(emu_->SetAutoReady(true));
  auto rel = Install(cfg_, **chart, value::Value(), o);
  ASSERT_TRUE(rel.has_value()) << rel.error().Text();
  // The interrupted attempt stays in the history as failed revision 1, so the fresh install takes
  // number 2.
  EXPECT_EQ(rel->version, 2);
  EXPECT_EQ(Status("killed", 1),
            "failed: Release interrupted: the operation that left it pending-install did not "
            "finish");
  EXPECT_EQ(Status("killed", 2), "deployed: Install complete");
  EXPECT_TRUE(Exists("v1", "ConfigMap", "killed-cm"));

  // An upgrade killed the same way is taken up from the deployed revision.
  Release pending = *storage_->Get("killed", 2);
  // Builds the leftover by hand from a copy of the deployed revision 2, changing only the number,
  // the status and the time.
  pending.version = 3;
  pending.info->status = kStatusPendingUpgrade;
  // One second, in nanoseconds, before process_start, so the record counts as left by an earlier
  // process and not as an operation in progress.
  pending.info->last_deployed = cfg_.process_start.Add(-1'000'000'000);
  ASSERT_TRUE(storage_->Create(pending).has_value());
  auto up = Install(cfg_, **chart, value::Value(), o);
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  // Number 3 is taken by the interrupted record, so the next is 4. Install was called, yet the
  // description below says upgrade, because revision 2 was still deployed.
  EXPECT_EQ(up->version, 4);
  EXPECT_EQ(Status("killed", 2), "superseded: Install complete");
  EXPECT_EQ(Status("killed", 4), "deployed: Upgrade complete");

  // An upgrade of a release whose only record was left pending installs it afresh.
  auto lost = MakeChart("lost", "1.0.0", {{"templates/cm.yaml", ConfigMap("lost-cm", "  k: v\n")}});
  Release left;
  left.name = "lost";
  left.namespace_name = "default";
  left.version = 1;
  left.chart = lost;
  // The info part is optional and starts out empty, so it must be created before its fields are
  // set.
  left.info.emplace();
  left.info->status = kStatusPendingInstall;
  // Reuses the time from the record above, which lies before process_start.
  left.info->first_deployed = left.info->last_deployed = pending.info->last_deployed;
  ASSERT_TRUE(storage_->Create(left).has_value());
  auto fresh = Upgrade(cfg_, "lost", *lost, value::Value(), {});
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  EXPECT_EQ(fresh->version, 2);
  // Upgrade was called, but with no deployed revision to start from it acts as an install, and the
  // description says so.
  EXPECT_EQ(Status("lost", 2), "deployed: Install complete");
  EXPECT_TRUE(Exists("v1", "ConfigMap", "lost-cm"));
}

}  // namespace
}  // namespace zarn::helm
