#include "deployment/resolve/resolve_cluster_deploy_result.h"

#include <utility>

#include "deployment/resolve/cluster_consistency.h"
#include "platform/json/writer.h"

namespace zarn::deployment {

bool ResolveClusterDeployResult::IsResolved() const {
  return UnresolvedCharts.empty() && MissingRequires.empty() && BrokenReleases.empty();
}

Result<void> ResolveClusterDeployResult::ReportUnresolved() const {
  std::vector<std::string> unresolved;
  for (int index : UnresolvedCharts) {
    const HelmChartDeployment& d = chart_deployments[index]->Deployment();
    unresolved.push_back(d.chart_name + "/" + d.chart_version);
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
  result.chart_deployments = std::move(charts);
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

namespace {

std::string ChartText(const SourcedChartDeployment& c) {
  return c.Deployment().chart_name + "/" + c.Deployment().chart_version;
}

void IndexList(json::Writer& w, const std::set<int>& indexes) {
  w.BeginArray();
  for (int i : indexes) w.Int(i);
  w.EndArray();
}

}  // namespace

std::string ResolveClusterDeployResultJSON(const ResolveClusterDeployResult& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("isResolved");
  w.Bool(r.IsResolved());
  w.Key("newCharts");
  w.BeginArray();
  for (const NewChart& c : r.NewCharts) {
    std::string type;
    if (c.RequestIndex >= 0) {
      if (auto it = r.UpgradeCharts.find(c.RequestIndex); it != r.UpgradeCharts.end()) {
        type = it->second;
      }
    } else {
      for (size_t i = 0; i < r.DependencyCharts.size(); ++i) {
        if (r.DependencyCharts[i] != c.Chart) continue;
        if (auto it = r.DependencyUpgradeCharts.find(static_cast<int>(i));
            it != r.DependencyUpgradeCharts.end()) {
          type = it->second;
        }
      }
    }
    w.BeginObject();
    w.Key("chart");
    w.String(ChartText(*c.Chart));
    w.Key("requestIndex");
    w.Int(c.RequestIndex);
    w.Key("upgradeType");
    w.String(type);
    w.EndObject();
  }
  w.EndArray();
  w.Key("dependencyCharts");
  w.BeginArray();
  for (const auto& c : r.DependencyCharts) w.String(ChartText(*c));
  w.EndArray();
  w.Key("ignored");
  IndexList(w, r.IgnoredCharts);
  w.Key("unresolved");
  IndexList(w, r.UnresolvedCharts);
  w.Key("nil");
  IndexList(w, r.NilCharts);
  w.Key("missingRequires");
  w.BeginArray();
  for (const auto& l : r.MissingRequires) WriteJSON(w, l);
  w.EndArray();
  w.Key("brokenReleases");
  w.StringList(r.BrokenReleases);
  w.EndObject();
  return w.Take();
}

std::string ChartListJSON(const SourcedChartDeploymentList& charts) {
  json::Writer w;
  w.BeginArray();
  for (const auto& c : charts) w.String(ChartText(*c));
  w.EndArray();
  return w.Take();
}

}  // namespace zarn::deployment
