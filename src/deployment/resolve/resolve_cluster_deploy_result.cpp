/*
 * Turns the outcome of a resolution into a verdict, an error or JSON text, and picks the one chart
 * to keep for each release line. The verdict and the error read the same three collections, so
 * they always agree. The JSON joins the deploy order with the upgrade relations, which sortResult
 * has to fill in first. Request indexes are positions in the requested list, so that list must
 * keep its order once a result holds it.
 */
#include "deployment/resolve/resolve_cluster_deploy_result.h"

#include <utility>

#include "deployment/resolve/cluster_consistency.h"
#include "platform/json/writer.h"

namespace zarn::deployment {

// Neither nil_charts nor ignored_charts counts here: a request with empty slots or duplicates can
// still be resolved.
bool ResolveClusterDeployResult::IsResolved() const {
  return unresolved_charts.empty() && missing_requires.empty() && broken_releases.empty();
}

Result<void> ResolveClusterDeployResult::ReportUnresolved() const {
  std::vector<std::string> unresolved;
  // Each index must name a filled slot, because its pointer is dereferenced unchecked; empty slots
  // belong in nil_charts.
  for (int index : unresolved_charts) {
    const HelmChartDeployment& d = chart_deployments[index]->Deployment();
    unresolved.push_back(d.chart_name + "/" + d.chart_version);
  }
  Error err;
  if (!missing_requires.empty()) {
    err = WithInternalf(
        New("failed to resolve chart deployments - charts have missing deployment requirements"),
        "missing-requires: {}; unresolved-charts: {}", FormatLabels(missing_requires),
        FormatList(unresolved));
  } else if (!broken_releases.empty()) {
    err = WithInternalf(
        New("failed to resolve chart deployments - charts break existing helm releases"),
        "broken-releases: {}; unresolved-charts: {}", FormatList(broken_releases),
        FormatList(unresolved));
  } else if (!unresolved_charts.empty()) {
    err = WithInternalf(New("failed to resolve chart deployments"), "unresolved-charts: {}",
                        FormatList(unresolved));
  } else {
    // Reached exactly when IsResolved is true, so success never carries the 422 status added
    // below.
    return {};
  }
  return std::unexpected(WithStatusUnprocessableEntity(std::move(err)));
}

ResolveClusterDeployResult NewResolveClusterDeployResult(SourcedChartDeploymentList charts) {
  ResolveClusterDeployResult result;
  result.chart_deployments = std::move(charts);
  return result;
}

// Keeps at most one entry per release line by comparing the new chart with those retained so far.
// With 1.0.0 at index 0, 1.2.0 at 2 and 1.2.0 again at 3, index 2 replaces 0 and index 3 is
// dropped, leaving only 2. Each call needs its own index, since emplace leaves an existing entry
// untouched.
void ClusterDeployUnique::AddChart(const HelmChartDeployment& chart, int index) {
  for (auto it = indexes_.begin(); it != indexes_.end(); ++it) {
    UpgradeType type = IsChartUpgrade(it->second, chart);
    if (type.empty()) continue;
    if (type == kUpgradeTypeUpgrade) {
      // The erase invalidates the loop's iterator, so the loop must not advance after it; the
      // return below ensures that.
      indexes_.erase(it);
      indexes_.emplace(index, chart);
    }
    return;
  }
  indexes_.emplace(index, chart);
}

bool ClusterDeployUnique::IsUnique(int index) const { return indexes_.contains(index); }

// Any relation counts, whether higher, lower or equal, so a retained chart matches itself too;
// IsUnique tells the two cases apart.
bool ClusterDeployUnique::IsDuplicate(const HelmChartDeployment& chart) const {
  for (const auto& [index, retained] : indexes_) {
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
  for (const NewChart& c : r.new_charts) {
    // Stays empty for a chart that replaces no release.
    std::string type;
    if (c.request_index >= 0) {
      if (auto it = r.upgrade_charts.find(c.request_index); it != r.upgrade_charts.end()) {
        type = it->second;
      }
    } else {
      // A dependency has no request index, so its position is found by comparing pointers, not
      // names. This works because sortResult puts the same pointer into new_charts and
      // dependency_charts.
      for (size_t i = 0; i < r.dependency_charts.size(); ++i) {
        if (r.dependency_charts[i] != c.chart) continue;
        if (auto it = r.dependency_upgrade_charts.find(static_cast<int>(i));
            it != r.dependency_upgrade_charts.end()) {
          type = it->second;
        }
      }
    }
    w.BeginObject();
    w.Key("chart");
    w.String(ChartText(*c.chart));
    w.Key("requestIndex");
    w.Int(c.request_index);
    w.Key("upgradeType");
    w.String(type);
    w.EndObject();
  }
  w.EndArray();
  w.Key("dependencyCharts");
  w.BeginArray();
  for (const auto& c : r.dependency_charts) w.String(ChartText(*c));
  w.EndArray();
  w.Key("ignored");
  IndexList(w, r.ignored_charts);
  w.Key("unresolved");
  IndexList(w, r.unresolved_charts);
  w.Key("nil");
  IndexList(w, r.nil_charts);
  w.Key("missingRequires");
  w.BeginArray();
  for (const auto& l : r.missing_requires) WriteJSON(w, l);
  w.EndArray();
  w.Key("brokenReleases");
  w.StringList(r.broken_releases);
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
