#pragma once

// Builders for resolver tests on top of the cluster ones: in-memory repositories made of chart
// lines, a sourced chart list, one-line dumps of results, and a log capture.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "deployment/chart/deployment_key.h"
#include "deployment/chart/helm_repo.h"
#include "deployment/chart/sourced_chart_deployment_repo.h"
#include "deployment/cluster/helm_cluster.h"
#include "deployment/resolve/resolve_cluster_deploy_result.h"
#include "platform/helm/repo/repo_index.h"
#include "support/log_capture.h"
#include "unit/deployment/cluster/cluster_builder.h"

namespace zarn::deployment::testing {

inline std::string LabelsJSON(const std::vector<HelmDeploymentLabel>& labels) {
  std::vector<std::string> items;
  for (const HelmDeploymentLabel& l : labels) {
    std::string item = fmt::format(R"({{"name": "{}")", l.name);
    if (!l.value.empty()) item += fmt::format(R"(, "value": "{}")", l.value);
    if (!l.version.empty()) item += fmt::format(R"(, "version": "{}")", l.version);
    items.push_back(item + "}");
  }
  return fmt::format("[{}]", fmt::join(items, ", "));
}

// The index text of a repository whose chart versions are the lines: each with the URL
// charts/NAME-VERSION.tgz and its deployment metadata in the description.
inline std::string IndexText(const std::vector<std::string>& lines) {
  std::string out = "apiVersion: v1\nentries:\n";
  std::vector<std::string> names;
  for (const std::string& line : lines) {
    HelmChartDeployment d = Chart(line);
    if (std::find(names.begin(), names.end(), d.chart_name) == names.end()) {
      names.push_back(d.chart_name);
    }
  }
  for (const std::string& name : names) {
    out += "  " + name + ":\n";
    for (const std::string& line : lines) {
      HelmChartDeployment d = Chart(line);
      if (d.chart_name != name) continue;
      std::string meta = fmt::format(
          R"({{"requires": {}, "provides": {}, "deployOptions": {{"order": {}, "downgradeOrder": {}}})",
          LabelsJSON(d.requires_labels), LabelsJSON(d.provides_labels), d.deploy_options.order,
          d.deploy_options.downgrade_order);
      if (!d.name_type.empty()) meta += fmt::format(R"(, "nameType": "{}")", d.name_type);
      if (!d.namespace_name.empty())
        meta += fmt::format(R"(, "namespace": "{}")", d.namespace_name);
      out += fmt::format(
          "  - {{name: {0}, version: \"{1}\", urls: [charts/{0}-{1}.tgz], description: "
          "'{{\"{2}\": {3}}}}}'}}\n",
          d.chart_name, d.chart_version, kDeploymentMetadataKey, meta);
    }
  }
  return out;
}

// A loaded repository at https://repo.example made from IndexText(lines); the index loader puts
// the versions of a chart highest first.
inline std::shared_ptr<const HelmRepo> Repo(const std::vector<std::string>& lines) {
  const std::string url = "https://repo.example";
  auto repo =
      std::make_shared<HelmRepo>(helm::HelmRepoPaths{}, HelmChartPathOptions{.repo_url = url});
  auto index = helm::LoadIndex(IndexText(lines), url);
  EXPECT_TRUE(index.has_value()) << index.error().Text() << "\n" << IndexText(lines);
  if (!index) return repo;
  repo->repo_index = std::move(*index);
  EXPECT_TRUE(repo->makeRepoChartDeployments().has_value());
  EXPECT_EQ(repo->chart_deployments.size(), lines.size()) << IndexText(lines);
  return repo;
}

// Requested charts; an empty line is an empty slot.
inline SourcedChartDeploymentList Requested(const std::vector<std::string>& lines) {
  SourcedChartDeploymentList list;
  for (const std::string& line : lines) {
    if (line.empty()) {
      list.push_back(nullptr);
    } else {
      list.push_back(std::make_shared<SourcedHelmChartDeploymentRepo>(Chart(line), nullptr));
    }
  }
  return list;
}

inline std::string ChartName(const SourcedChartDeployment& c) {
  return c.Deployment().chart_name + "/" + c.Deployment().chart_version;
}

inline std::string LabelText(const HelmDeploymentLabel& l) {
  return fmt::format("{{{} {} {}}}", l.name, l.value, l.version);
}

// new: each new chart as name/version#index, with :TYPE when it replaces a release; then the
// other fields, empty ones left out, and "resolved" or "unresolved".
inline std::string Dump(const ResolveClusterDeployResult& r) {
  std::vector<std::string> news, deps, missing;
  for (const NewChart& c : r.new_charts) {
    std::string item = ChartName(*c.chart) + "#" + std::to_string(c.request_index);
    if (c.request_index >= 0 && r.upgrade_charts.contains(c.request_index)) {
      item += ":" + r.upgrade_charts.at(c.request_index);
    }
    news.push_back(item);
  }
  for (size_t i = 0; i < r.dependency_charts.size(); ++i) {
    std::string item = ChartName(*r.dependency_charts[i]);
    if (auto it = r.dependency_upgrade_charts.find(static_cast<int>(i));
        it != r.dependency_upgrade_charts.end()) {
      item += ":" + it->second;
    }
    deps.push_back(item);
  }
  for (const auto& l : r.missing_requires) missing.push_back(LabelText(l));
  std::string out = fmt::format("new: [{}]", fmt::join(news, " "));
  if (!r.resolved_charts.empty())
    out += fmt::format(" resolved: [{}]", fmt::join(r.resolved_charts, " "));
  if (!deps.empty()) out += fmt::format(" deps: [{}]", fmt::join(deps, " "));
  if (!r.nil_charts.empty()) out += fmt::format(" nil: [{}]", fmt::join(r.nil_charts, " "));
  if (!r.ignored_charts.empty())
    out += fmt::format(" ignored: [{}]", fmt::join(r.ignored_charts, " "));
  if (!r.unresolved_charts.empty()) {
    out += fmt::format(" unresolved: [{}]", fmt::join(r.unresolved_charts, " "));
  }
  if (!missing.empty()) out += fmt::format(" missing: [{}]", fmt::join(missing, " "));
  if (!r.broken_releases.empty()) {
    out += fmt::format(" broken: [{}]", fmt::join(r.broken_releases, " "));
  }
  out += r.IsResolved() ? " | resolved" : " | unresolved";
  return out;
}

using zarn::testing::LogCapture;

}  // namespace zarn::deployment::testing
