#include "deployment/resolve/resolve_cluster_deploy_result.h"

#include <utility>

#include "deployment/resolve/cluster_consistency.h"

namespace zarn::deployment {

bool ResolveClusterDeployResult::IsResolved() const {
  return UnresolvedCharts.empty() && MissingRequires.empty() && BrokenReleases.empty();
}

Result<void> ResolveClusterDeployResult::ReportUnresolved() const {
  std::vector<std::string> unresolved;
  for (int index : UnresolvedCharts) {
    const HelmChartDeployment& d = ChartDeployments[index]->Deployment();
    unresolved.push_back(d.ChartName + "/" + d.ChartVersion);
  }
  Error err;
  if (!MissingRequires.empty()) {
    err = WithInternalf(
        New("failed to resolve chart deployments - charts have missing deployment requirements"),
        "missing-requires: {}; unresolved-charts: {}", FormatLabels(MissingRequires),
        FormatList(unresolved));
  } else if (!BrokenReleases.empty()) {
    err = WithInternalf(
        New("failed to resolve chart deployments - charts break existing helm releases"),
        "broken-releases: {}; unresolved-charts: {}", FormatList(BrokenReleases),
        FormatList(unresolved));
  } else if (!UnresolvedCharts.empty()) {
    err = WithInternalf(New("failed to resolve chart deployments"), "unresolved-charts: {}",
                        FormatList(unresolved));
  } else {
    return {};
  }
  return std::unexpected(WithStatusUnprocessableEntity(std::move(err)));
}

ResolveClusterDeployResult NewResolveClusterDeployResult(SourcedChartDeploymentList charts) {
  ResolveClusterDeployResult result;
  result.ChartDeployments = std::move(charts);
  return result;
}

void ClusterDeployUnique::AddChart(const HelmChartDeployment& chart, int index) {
  for (auto it = indexes.begin(); it != indexes.end(); ++it) {
    UpgradeType type = IsChartUpgrade(it->second, chart);
    if (type.empty()) continue;
    if (type == kUpgradeTypeUpgrade) {
      indexes.erase(it);
      indexes.emplace(index, chart);
    }
    return;
  }
  indexes.emplace(index, chart);
}

bool ClusterDeployUnique::IsUnique(int index) const { return indexes.contains(index); }

bool ClusterDeployUnique::IsDuplicate(const HelmChartDeployment& chart) const {
  for (const auto& [index, retained] : indexes) {
    if (!IsChartUpgrade(retained, chart).empty()) return true;
  }
  return false;
}

}  // namespace zarn::deployment
