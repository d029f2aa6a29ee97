/*
 * Builds the cluster model from Helm release records stored in the emulated cluster. Store writes
 * records through Helm's own storage, then NewHelmCluster, which takes no arguments, finds the
 * cluster and driver through KUBECONFIG, HELM_DRIVER and HELM_KUBECONTEXT. Variables therefore
 * have to be set before that call and cleared after it. The tests check which records reach the
 * model, that an empty cluster still yields a client, and that a failure on the way ends the
 * construction.
 */
#include "deployment/cluster/new_helm_cluster.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "platform/helm/storage/release.h"
#include "platform/helm/storage/storage.h"
#include "platform/helm/storage/storage_driver.h"
#include "unit/deployment/cluster/cluster_builder.h"
#include "unit/deployment/cluster/cluster_emulator.h"

namespace zarn::deployment {
namespace {

using nlohmann::json;

// "name@namespace=chart/version ... | requires: label:[release,...] ... | provides: ..."
std::string Dump(const HelmCluster& c) {
  std::vector<std::string> releases;
  for (const auto& [name, r] : c.release_deployments) {
    releases.push_back(fmt::format("{}@{}={}/{}", name, r->namespace_name,
                                   r->chart_deployment.chart_name,
                                   r->chart_deployment.chart_version));
  }
  return fmt::format("{} | requires: {} | provides: {}", fmt::join(releases, " "),
                     testing::DumpLabels(c.requires_map), testing::DumpLabels(c.provides_map));
}

// A chart description with a metadata block naming one requires and one provides label (either
// may be empty).
std::string Description(const std::string& requires_label, const std::string& provides_label) {
  // Each part ends with a comma and a space because nameType always follows; with both labels
  // empty the metadata holds nameType alone and is still valid JSON.
  std::string block;
  if (!requires_label.empty())
    block += fmt::format(R"("requires": [{{"name": "{}"}}], )", requires_label);
  if (!provides_label.empty()) {
    block += fmt::format(R"("provides": [{{"name": "{}", "version": "1.0.0"}}], )", provides_label);
  }
  // Doubled braces are fmt's escape for a single one. NAME puts the chart's versions on one line
  // across majors.
  return fmt::format(R"({{"deployment.zarn.io/metadata": {{{}"nameType": "NAME"}}}})", block);
}

// Two versions meet here: revision counts the installs and upgrades of a release, while version
// belongs to the chart. The description is where the requires and provides labels travel, as made
// by Description.
helm::Release Record(const std::string& name, const std::string& ns, int64_t revision,
                     const std::string& status, const std::string& chart,
                     const std::string& version, const std::string& description) {
  helm::Release r;
  r.name = name;
  r.namespace_name = ns;
  r.version = revision;
  r.info.emplace();
  r.info->status = status;
  r.chart = std::make_shared<helm::Chart>();
  r.chart->metadata.name = chart;
  r.chart->metadata.version = version;
  r.chart->metadata.api_version = "v2";
  r.chart->metadata.description = description;
  return r;
}

class NewHelmClusterTest : public testing::ClusterEmulatorTest {
 protected:
  void SetUp() override {
    // Has to come first, as it resets the emulator and makes the client that CreateObject uses.
    ClusterEmulatorTest::SetUp();
    for (const char* ns : {"data", "team-a", "team-b"}) {
      CreateObject(json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
    }
  }

  // Writes records the way Helm's storage does, with the driver HELM_DRIVER names.
  void Store(const std::vector<helm::Release>& records) {
    // Read at call time, so a test chooses the driver by setting the variable before Store. Unset
    // means an empty name, which leaves the choice to Helm's default.
    const char* driver_name = ::getenv("HELM_DRIVER");
    auto driver = helm::NewDriver(driver_name == nullptr ? "" : driver_name, client_.get(), "");
    ASSERT_TRUE(driver) << driver.error().Text();
    helm::Storage storage(std::move(*driver));
    for (const auto& r : records) {
      auto created = storage.Create(r);
      ASSERT_TRUE(created) << created.error().Text();
    }
  }
};

// Runs the same records through both drivers and expects the same model. Eleven records leave five
// releases: the superseded, failed, pending and uninstalled ones drop out, plain-1 gives way to
// plain-2 of the same major, and the two tools releases share one name.
TEST_F(NewHelmClusterTest, ModelHoldsTheDeployedReleasesOfEveryNamespace) {
  for (const char* driver : {"secret", "configmap"}) {
    SCOPED_TRACE(driver);
    ASSERT_TRUE(emu_->Reset());
    // Creates the namespaces again after the reset. It also unsets HELM_DRIVER, so the driver has
    // to be set after this call.
    SetUp();
    ::setenv("HELM_DRIVER", driver, 1);
    Store({
        Record("db", "data", 1, helm::kStatusDeployed, "db", "1.0.0", Description("", "db")),
        Record("web", "default", 1, helm::kStatusSuperseded, "web", "1.0.0", Description("db", "")),
        Record("web", "default", 2, helm::kStatusDeployed, "web", "1.1.0",
               Description("db", "web")),
        // The latest revision failed: the deployed revision before it is what runs.
        Record("api", "default", 1, helm::kStatusDeployed, "api", "1.0.0", Description("db", "")),
        Record("api", "default", 2, helm::kStatusFailed, "api", "1.1.0", Description("db", "")),
        Record("pending", "default", 1, helm::kStatusPendingInstall, "pending", "1.0.0", ""),
        Record("gone", "default", 1, helm::kStatusUninstalled, "gone", "1.0.0", ""),
        // Two unrelated releases of one name: the later one in list order takes the name.
        Record("tools", "team-a", 1, helm::kStatusDeployed, "tools-a", "1.0.0",
               Description("", "tool")),
        Record("tools", "team-b", 1, helm::kStatusDeployed, "tools-b", "1.0.0",
               Description("", "tool")),
        // Related versions of one chart: only the later release name stays.
        Record("plain-1", "data", 1, helm::kStatusDeployed, "plain", "1.0.0", "just prose"),
        Record("plain-2", "data", 1, helm::kStatusDeployed, "plain", "1.5.0", "just prose"),
    });

    auto cluster = NewHelmCluster();
    ASSERT_TRUE(cluster) << cluster.error().Text();
    ASSERT_NE(cluster->k8s_client_set, nullptr);
    std::string dump = Dump(*cluster);
    // Which "tools" comes last is not defined: both namespaces may hold the name.
    EXPECT_TRUE(dump.find("tools@team-a=tools-a/1.0.0") != std::string::npos ||
                dump.find("tools@team-b=tools-b/1.0.0") != std::string::npos)
        << dump;
    // Cut off before the tools entry, whose namespace may differ between runs; the part in front
    // of it is fixed.
    EXPECT_EQ(dump.substr(0, dump.find(" tools@")),
              "api@default=api/1.0.0 db@data=db/1.0.0 plain-2@data=plain/1.5.0")
        << dump;
    // tool lists two owners although one tools release is left: the charts tools-a and tools-b are
    // unrelated, so the replaced one keeps its label entry. The replaced plain-1 has no labels to
    // leave.
    EXPECT_EQ(dump.substr(dump.find(" | ")),
              " | requires: db:[api,web] | provides: db:[db] tool:[tools,tools] web:[web]")
        << dump;
    ::unsetenv("HELM_DRIVER");
  }
}

TEST_F(NewHelmClusterTest, EmptyClusterGivesEmptyMapsAndAClient) {
  auto cluster = NewHelmCluster();
  ASSERT_TRUE(cluster) << cluster.error().Text();
  EXPECT_TRUE(cluster->release_deployments.empty());
  EXPECT_TRUE(cluster->requires_map.empty());
  EXPECT_TRUE(cluster->provides_map.empty());
  EXPECT_NE(cluster->k8s_client_set, nullptr);
}

// Each case breaks one step: choosing the driver, finding the context, reaching the server, or
// reading a stored chart version. The version "one" has no number to take a major from, and a
// single such release fails the construction instead of being left out.
TEST_F(NewHelmClusterTest, FailuresEndTheConstruction) {
  struct Case {
    std::string name;
    std::string helm_driver;
    std::string kube_context;
    std::vector<helm::Release> records;
    std::string fault_path;
    // Has to equal the user message, whereas want_text needs only to occur somewhere in the
    // technical text.
    std::string want_message;  // empty: no user message, only the technical text
    std::string want_text;
  } cases[] = {
      {"unknown driver",
       "bogus",
       "",
       {},
       "",
       "failed to create an action config for a namespace",
       "unknown driver \"bogus\""},
      {"missing context",
       "",
       "nowhere",
       {},
       "",
       "failed to create an action config for a namespace",
       "context \"nowhere\" does not exist"},
      {"unreachable cluster", "", "", {}, "/version", "", "Kubernetes cluster unreachable: "},
      {"unreadable chart version",
       "",
       "",
       {Record("bad", "default", 1, helm::kStatusDeployed, "bad", "one", "")},
       "",
       "invalid chart-version",
       "one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(emu_->Reset());
    // Stored before the fault and the variables are set, because Store reads HELM_DRIVER too and
    // would stop at the driver name bogus.
    Store(c.records);
    if (!c.fault_path.empty()) {
      ASSERT_TRUE(emu_->InjectError({.path = c.fault_path}));
    }
    if (!c.helm_driver.empty()) ::setenv("HELM_DRIVER", c.helm_driver.c_str(), 1);
    if (!c.kube_context.empty()) ::setenv("HELM_KUBECONTEXT", c.kube_context.c_str(), 1);
    // The variables are cleared directly after this call and before the assertions, since a failed
    // ASSERT leaves the test and would carry them into the next one.
    auto cluster = NewHelmCluster();
    ::unsetenv("HELM_DRIVER");
    ::unsetenv("HELM_KUBECONTEXT");
    ASSERT_FALSE(cluster);
    EXPECT_EQ(GetMessage(cluster.error()), c.want_message);
    EXPECT_NE(cluster.error().Text().find(c.want_text), std::string::npos)
        << cluster.error().Text();
  }
}

}  // namespace
}  // namespace zarn::deployment
