/*
 * Deploys small local charts against the kube emulator and checks what is left in the cluster, in
 * the log and in the HelmCluster model. ChartDeploy installs a release, upgrades or downgrades it
 * in place, or replaces it when its namespace changes, and a failed install is reverted.
 * ChartDeployDryRun takes the same path up to the rendered manifest but must store nothing. The
 * ConfigMap in each chart shows its version and password, so a test can see which deploy last took
 * effect. Helm's own records are counted to prove that a revert or dry run leaves none behind.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "deployment/chart/deployment_key.h"
#include "deployment/chart/sourced_chart_deployment_local.h"
#include "deployment/cluster/chart_operations.h"
#include "deployment/cluster/new_helm_cluster.h"
#include "platform/yaml/decode.h"
#include "support/fixture.h"
#include "support/source.h"
#include "unit/deployment/cluster/chart_deploy_fixture.h"

namespace zarn::deployment {
namespace {

using nlohmann::json;

// The versions share major 1 and so the release name web-v1, which is why each later deploy
// changes the same release instead of adding one.
TEST_F(ChartDeployTest, InstallsThenUpgradesAndDowngradesInPlaceWithValuesMasked) {
  auto v1 = LocalChart("web", "1.0.0", "");
  auto deployed =
      ChartDeploy(cluster_, v1.get(), Values("password: s3cr3t\nreplicas: 2\n"), {}, nullptr);
  ASSERT_TRUE(deployed) << deployed.error().Text();
  EXPECT_EQ((*deployed)->name, "web-v1");
  EXPECT_EQ((*deployed)->namespace_name, "web");
  // The test never creates the namespace, so it and its label must come from the first deploy.
  EXPECT_EQ(NamespaceLabels("web"), (json{{std::string(kDeploymentNamespaceLabel), "web"}}));
  EXPECT_EQ(GetObject("ConfigMap", "web", "web-cm")["data"]["password"], "s3cr3t");

  // The wanted time-out is the form printed in the log: 90s becomes 1m30s, and "soon", which is
  // not a duration, falls back to 10m0s. Going from 1.2.0 to 1.1.0 is a downgrade, and the last
  // step deploys 1.1.0 over itself.
  struct Step {
    std::string version;
    std::string timeout;
    std::string want_timeout;
  } steps[] = {{"1.2.0", "90s", "1m30s"}, {"1.1.0", "soon", "10m0s"}, {"1.1.0", "", "10m0s"}};
  std::string previous = "1.0.0";
  for (const auto& step : steps) {
    SCOPED_TRACE(step.version);
    auto chart = LocalChart("web", step.version, "");
    auto upgraded = ChartDeploy(cluster_, chart.get(), Values("password: s3cr3t\n"),
                                {.chart_deploy_timeout = step.timeout}, nullptr);
    ASSERT_TRUE(upgraded) << upgraded.error().Text();
    // The object in the cluster must have changed, not only the release record.
    EXPECT_EQ(GetObject("ConfigMap", "web", "web-cm")["data"]["version"], step.version);
    std::string log = Log();
    // Values are logged with their keys kept and their contents replaced by '***'. The second line
    // names the release being replaced, so `previous` has to follow each step.
    for (const std::string& line : {
             fmt::format("Deploying web/{} (name: web-v1 namespace: web) with wait: false, "
                         "timeout: {}, values:\npassword: '***'\n",
                         step.version, step.want_timeout),
             fmt::format("Upgraded/Downgraded web:{} (name: web-v1 namespace: web) from web:{} "
                         "(name: web-v1 namespace: web)\n",
                         step.version, previous),
         }) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
    }
    previous = step.version;
  }
  // The log still holds the lines of the first install, although the loop has read it since. Here
  // replicas is masked too, so masking doesn't depend on a key that sounds secret.
  std::string log = Log();
  EXPECT_NE(log.find("Deploying web/1.0.0 (name: web-v1 namespace: web) with wait: false, "
                     "timeout: 10m0s, values:\npassword: '***'\nreplicas: '***'\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Installed web:1.0.0 (name: web-v1 namespace: web)\n"), std::string::npos)
      << log;
  // The password must be absent from the whole log, not just from the lines that list the values.
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;

  ASSERT_EQ(cluster_.release_deployments.size(), 1u);
  EXPECT_EQ(cluster_.release_deployments.at("web-v1")->chart_deployment.chart_version, "1.1.0");
  // A second model is read from the cluster without using cluster_, which shows that the release
  // stored there agrees with the model updated in memory.
  auto read = NewHelmCluster();
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->release_deployments.at("web-v1")->chart_deployment.chart_version, "1.1.0");
}

// With nameType NAME the release is called plain "app", whatever its version. The moved chart
// therefore meets the old release by name, though in another namespace.
TEST_F(ChartDeployTest, AReleaseMovingToAnotherNamespaceIsReplacedAndAFailedInstallReverted) {
  auto first = LocalChart("app", "1.0.0", R"("nameType": "NAME", "namespace": "ns-a")");
  ASSERT_TRUE(ChartDeploy(cluster_, first.get(), Values("password: a\n"), {}, nullptr));
  auto moved = LocalChart("app", "1.1.0", R"("nameType": "NAME", "namespace": "ns-b")");
  auto deployed = ChartDeploy(cluster_, moved.get(), Values("password: b\n"), {}, nullptr);
  ASSERT_TRUE(deployed) << deployed.error().Text();
  EXPECT_EQ((*deployed)->namespace_name, "ns-b");
  // The move removes both the old object and Helm's record in ns-a, so no trace of the release
  // stays behind there.
  EXPECT_FALSE(Exists("ConfigMap", "ns-a", "app-cm"));
  EXPECT_TRUE(Records("ns-a").empty());
  EXPECT_TRUE(Exists("ConfigMap", "ns-b", "app-cm"));
  EXPECT_NE(Log().find("Uninstalled app:1.0.0 (name: app namespace: ns-a)\n"), std::string::npos)
      << Log();

  // The server refuses the new release's objects: the install fails after its record was
  // written, the revert removes that record, and the release in ns-b stays gone.
  ASSERT_TRUE(emu_->InjectError(
      {.method = "POST", .path = "/api/v1/namespaces/ns-c/configmaps", .status = 500}));
  auto failing = LocalChart("app", "1.2.0", R"("nameType": "NAME", "namespace": "ns-c")");
  auto failed = ChartDeploy(cluster_, failing.get(), Values("password: c\n"), {}, nullptr);
  ASSERT_FALSE(failed);
  // The message for users stays short, while the outcome of the revert appears only in the full
  // text.
  EXPECT_EQ(GetMessage(failed.error()), "failed to install a chart");
  EXPECT_NE(failed.error().Text().find("chart: app/1.2.0; reverted: ok"), std::string::npos)
      << failed.error().Text();
  // The old release is uninstalled before the new one is installed, so a failed install leaves
  // `app` in neither namespace. The revert cleans up ns-c but does not bring ns-b back.
  EXPECT_FALSE(Exists("ConfigMap", "ns-b", "app-cm"));
  EXPECT_TRUE(Records("ns-b").empty());
  EXPECT_TRUE(Records("ns-c").empty());
  // The model still knows the uninstalled release; its caller drops it.
  EXPECT_EQ(cluster_.release_deployments.at("app")->namespace_name, "ns-b");
}

// At first the emulator doesn't report the Deployment as ready, so the wait has to run out. The
// time-out of 2s keeps that short.
TEST_F(ChartDeployTest, AWaitThatTimesOutIsShownToUsersAndTheInstallReverted) {
  constexpr const char* kDeployment =
      "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: slow\nspec:\n  replicas: 1\n"
      "  selector:\n    matchLabels: {app: slow}\n  template:\n    metadata:\n"
      "      labels: {app: slow}\n    spec:\n      containers:\n"
      "        - {name: app, image: example.com/app:1}\n";
  auto slow = LocalChart("slow", "1.0.0", "", {{"templates/deployment.yaml", kDeployment}});
  auto failed = ChartDeploy(cluster_, slow.get(), Values("password: p\n"),
                            {.chart_deploy_timeout = "2s", .chart_deploy_wait = true}, nullptr);
  ASSERT_FALSE(failed);
  // A bare wait time-out becomes the second user message under the step's.
  EXPECT_EQ(GetMessages(failed.error()),
            (std::vector<std::string>{"failed to install a chart",
                                      "timed out waiting for the condition"}));
  EXPECT_NE(failed.error().Text().find("chart: slow/1.0.0; reverted: ok"), std::string::npos)
      << failed.error().Text();
  EXPECT_NE(Log().find("Deploying slow/1.0.0 (name: slow-v1 namespace: slow) with wait: true, "
                       "timeout: 2s, values:\npassword: '***'\n"),
            std::string::npos)
      << Log();
  // The revert must delete the Deployment and the release record and leave the model empty, or the
  // second deploy below would not start as a fresh install.
  EXPECT_FALSE(client_->Get(
      {.api_version = "apps/v1", .kind = "Deployment", .namespace_name = "slow", .name = "slow"}));
  EXPECT_TRUE(Records("slow").empty());
  EXPECT_TRUE(cluster_.release_deployments.empty());

  // Once the workload becomes ready within the time-out, the same deploy succeeds.
  ASSERT_TRUE(emu_->SetAutoReady(true));
  auto deployed = ChartDeploy(cluster_, slow.get(), Values("password: p\n"),
                              {.chart_deploy_timeout = "20s", .chart_deploy_wait = true}, nullptr);
  ASSERT_TRUE(deployed) << deployed.error().Text();
  // One record means that only the second attempt is stored, as the failed one left nothing to
  // count.
  EXPECT_EQ(Records("slow").size(), 1u);
}

TEST_F(ChartDeployTest, DryRunsRenderAndStoreNothing) {
  // A null chart means there is nothing to deploy. Both calls then succeed with an empty result,
  // nullopt or a null pointer, so callers must check the value as well as the error.
  EXPECT_EQ(ChartDeployDryRun(cluster_, nullptr, value::Value::NewMap(), {}, nullptr).value(),
            std::nullopt);
  EXPECT_EQ(ChartDeploy(cluster_, nullptr, value::Value::NewMap(), {}, nullptr).value(), nullptr);

  // The namespace is made by hand, so the first dry run finds it in place but with no release in
  // it.
  CreateObject(json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "web"}}}});
  auto fresh = LocalChart("web", "1.0.0", "");
  auto rendered = ChartDeployDryRun(cluster_, fresh.get(), Values("password: x\n"), {}, nullptr);
  ASSERT_TRUE(rendered) << rendered.error().Text();
  ASSERT_TRUE(rendered->has_value());
  EXPECT_NE((*rendered)->manifest.find("password: \"x\""), std::string::npos)
      << (*rendered)->manifest;
  EXPECT_TRUE(Records("web").empty());
  EXPECT_FALSE(Exists("ConfigMap", "web", "web-cm"));

  // An installed release of the same line is dry-run upgraded.
  ASSERT_TRUE(ChartDeploy(cluster_, fresh.get(), Values("password: x\n"), {}, nullptr));
  // Version 1.5.0 has the same major as the installed 1.0.0, so both map to web-v1 and the dry run
  // takes the upgrade path.
  auto next = LocalChart("web", "1.5.0", "");
  rendered = ChartDeployDryRun(cluster_, next.get(), Values("password: y\n"), {}, nullptr);
  ASSERT_TRUE(rendered) << rendered.error().Text();
  ASSERT_TRUE(rendered->has_value());
  EXPECT_NE((*rendered)->manifest.find("version: \"1.5.0\""), std::string::npos)
      << (*rendered)->manifest;
  // Helm writes a record for each revision, so a real upgrade would have left two. The count of
  // one and the version 1.0.0 still in the ConfigMap show that the manifest for 1.5.0 was only
  // rendered.
  EXPECT_EQ(Records("web").size(), 1u);
  EXPECT_EQ(GetObject("ConfigMap", "web", "web-cm")["data"]["version"], "1.0.0");

  // Charts with CRDs are only rendered client-only.
  auto crd = LocalChart("crd", "1.0.0", "",
                        {{"crds/widget.yaml",
                          "apiVersion: apiextensions.k8s.io/v1\n"
                          "kind: CustomResourceDefinition\n"
                          "metadata:\n  name: widgets.example.com\n"}});
  // A skipped dry run is a success without a release, the same result as for a null chart. The log
  // line is what tells that the chart was skipped.
  auto skipped = ChartDeployDryRun(cluster_, crd.get(), value::Value::NewMap(), {}, nullptr);
  ASSERT_TRUE(skipped) << skipped.error().Text();
  EXPECT_FALSE(skipped->has_value());
  EXPECT_NE(Log().find("Skipping the dry-run of deploying crd/1.0.0\n"), std::string::npos)
      << Log();
  // With client_only set, the same chart is rendered, so the result now holds a release.
  auto client_only = ChartDeployDryRun(cluster_, crd.get(), value::Value::NewMap(),
                                       {.client_only = true}, nullptr);
  ASSERT_TRUE(client_only) << client_only.error().Text();
  EXPECT_TRUE(client_only->has_value());
}

}  // namespace
}  // namespace zarn::deployment
