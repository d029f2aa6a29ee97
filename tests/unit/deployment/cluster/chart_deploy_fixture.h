#pragma once

// Local charts with a ConfigMap that shows their values, deployed against the kube emulator: the
// fixture of the tests of the chart operations and of the release deletes built on them.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "deployment/chart/deployment_key.h"
#include "deployment/chart/sourced_chart_deployment_local.h"
#include "deployment/cluster/helm_cluster.h"
#include "platform/yaml/decode.h"
#include "support/fixture.h"
#include "support/source.h"
#include "unit/deployment/cluster/cluster_emulator.h"

namespace zarn::deployment {

// A ConfigMap template whose data shows the values it was rendered with.
inline constexpr const char* kConfigMapTemplate =
    "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {{ .Chart.Name }}-cm\n"
    "data:\n  version: {{ .Chart.Version | quote }}\n  password: {{ .Values.password | quote }}\n";

// A local chart with the ConfigMap template; `metadata` is the inner JSON of its metadata block.
inline std::unique_ptr<SourcedHelmChartDeploymentLocal> LocalChart(
    const std::string& name, const std::string& version, const std::string& metadata,
    std::vector<zarn::testing::ArchiveEntry> files = {}) {
  files.push_back({"Chart.yaml", fmt::format("apiVersion: v2\nname: {}\nversion: {}\n"
                                             "description: '{{\"{}\": {{{}}}}}'\n",
                                             name, version, kDeploymentMetadataKey, metadata)});
  files.push_back({"templates/cm.yaml", kConfigMapTemplate});
  for (auto& f : files) f.name = name + "/" + f.name;
  zarn::testing::TempDir dir;
  zarn::testing::WriteTgz(dir / "chart.tgz", files);
  std::istringstream in(zarn::testing::ReadFile(dir / "chart.tgz"));
  auto chart = NewChartDeploymentLocal(in);
  EXPECT_TRUE(chart.has_value()) << chart.error().Text();
  return chart ? std::move(*chart) : nullptr;
}

inline value::Value Values(const std::string& yaml_text) {
  auto values = yaml::UnmarshalV2(yaml_text);
  EXPECT_TRUE(values.has_value()) << values.error().Text();
  return values ? yaml::ToStringMapRecursive(*values) : value::Value::NewMap();
}

class ChartDeployTest : public testing::ClusterEmulatorTest {
 protected:
  // The names of Helm's release records in a namespace.
  std::vector<std::string> Records(const std::string& ns) {
    auto listed =
        client_->List("v1", "Secret", {.namespace_name = ns, .label_selector = "owner=helm"});
    EXPECT_TRUE(listed.has_value()) << listed.error().Text();
    std::vector<std::string> names;
    if (listed) {
      for (const auto& item : *listed) names.push_back(item["metadata"]["name"]);
    }
    return names;
  }

  bool Exists(const std::string& kind, const std::string& ns, const std::string& name) {
    return client_
        ->Get(
            kube::ObjectRef{.api_version = "v1", .kind = kind, .namespace_name = ns, .name = name})
        .has_value();
  }

  HelmCluster cluster_;
};

}  // namespace zarn::deployment
