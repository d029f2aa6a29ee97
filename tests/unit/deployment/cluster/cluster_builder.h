#pragma once

// Builders for cluster-model tests: a chart deployment in one line, and cluster models made of
// such lines.
//
// A chart line is "NAME VERSION [TOKEN]...", tokens:
//   r:LABEL / p:LABEL   a requirement / provision; LABEL is name[/value][@version]
//   order=N down=N      deploy order and downgrade order
//   name                name type NAME (default: none, which behaves like NAME_MAJOR)
//   ns=X                namespace

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "deployment/chart/chart_deployment.h"
#include "deployment/cluster/helm_cluster.h"

namespace zarn::deployment::testing {

inline HelmDeploymentLabel Label(std::string_view text) {
  HelmDeploymentLabel l;
  std::string_view rest = text;
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    l.version = rest.substr(at + 1);
    rest = rest.substr(0, at);
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    l.value = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  l.name = rest;
  return l;
}

inline HelmChartDeployment Chart(const std::string& line) {
  std::istringstream in(line);
  HelmChartDeployment d;
  in >> d.chart_name >> d.chart_version;
  d.chart_version_display = d.chart_version;
  d.api_version = "v1";
  std::string token;
  while (in >> token) {
    if (token.starts_with("r:")) {
      d.requires_labels.push_back(Label(std::string_view(token).substr(2)));
    } else if (token.starts_with("p:")) {
      d.provides_labels.push_back(Label(std::string_view(token).substr(2)));
    } else if (token.starts_with("order=")) {
      d.deploy_options.order = std::stoi(token.substr(6));
    } else if (token.starts_with("down=")) {
      d.deploy_options.downgrade_order = std::stoi(token.substr(5));
    } else if (token == "name") {
      d.name_type = kNameTypeName;
    } else if (token.starts_with("ns=")) {
      d.namespace_name = token.substr(3);
    } else {
      ADD_FAILURE() << "unknown chart token " << token << " in " << line;
    }
  }
  return d;
}

inline HelmReleasePtr Release(const std::string& line) {
  HelmChartDeployment d = Chart(line);
  std::string name = GetReleaseName(d), ns = GetReleaseNamespace(d);
  return std::make_shared<const HelmRelease>(
      HelmRelease{.chart_deployment = std::move(d), .name = std::move(name), .namespace_name = ns});
}

// Releases added in the given order.
inline HelmCluster Cluster(const std::vector<std::string>& lines) {
  HelmCluster cluster;
  for (const std::string& line : lines) cluster.UpdateReleaseDeployed(Release(line));
  return cluster;
}

// "label:[release,...] ..." of a label index, the releases in their order in the index.
inline std::string DumpLabels(const DeploymentLabelToReleaseMap& map) {
  std::vector<std::string> out;
  for (const auto& [name, list] : map) {
    std::vector<std::string> owners;
    for (const auto& e : list) owners.push_back(e.release->name);
    out.push_back(fmt::format("{}:[{}]", name, fmt::join(owners, ",")));
  }
  return fmt::format("{}", fmt::join(out, " "));
}

}  // namespace zarn::deployment::testing
