// Deploy order of a resolution: by each chart's deploy order (a downgrade to a chart of order 0
// takes the downgrade order of the version it replaces), stable, and with every chart after the
// other new charts that provide something it requires.

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/log.h"
#include "deployment/resolve/cluster_consistency.h"
#include "deployment/resolve/resolve_cluster_state.h"

namespace zarn::deployment {
namespace {

struct OrderedChart {
  NewChart chart;
  UpgradeType upgradeType;
  int32_t adjustedOrder = 0;
};

// True when another chart of `pending` than `a` provides something that `a` requires.
bool WaitsForAnother(const OrderedChart& a, const std::vector<const OrderedChart*>& pending) {
  const HelmChartDeployment& d = a.chart.Chart->Deployment();
  for (const OrderedChart* b : pending) {
    if (b == &a) continue;
    for (const HelmDeploymentLabel& r : d.requires_labels) {
      for (const HelmDeploymentLabel& p : b->chart.Chart->Deployment().provides_labels) {
        if (CheckRequiresToProvides(r, p)) return true;
      }
    }
  }
  return false;
}

}  // namespace

Result<void> resolveClusterState::sortResult() {
  if (!result.ResolvedCharts.empty() || !result.UpgradeCharts.empty() ||
      !result.DependencyCharts.empty() || !result.DependencyUpgradeCharts.empty()) {
    return std::unexpected(New("Empty result expected before sorting"));
  }
  std::vector<OrderedChart> charts;
  charts.reserve(result.NewCharts.size());
  for (NewChart& c : result.NewCharts) {
    const HelmChartDeployment& d = c.Chart->Deployment();
    auto [type, release] = existingCluster.GetChartUpgradeType(d);
    int32_t order = d.deploy_options.order;
    if (type == kUpgradeTypeDowngrade && order == 0) {
      order = release->chart_deployment.deploy_options.downgrade_order;
    }
    charts.push_back(
        {.chart = std::move(c), .upgradeType = std::move(type), .adjustedOrder = order});
  }
  std::stable_sort(charts.begin(), charts.end(), [](const OrderedChart& a, const OrderedChart& b) {
    return a.adjustedOrder < b.adjustedOrder;
  });

  std::vector<const OrderedChart*> pending;
  for (const OrderedChart& c : charts) pending.push_back(&c);
  std::vector<const OrderedChart*> selected;
  while (!pending.empty()) {
    auto ready = std::find_if(pending.begin(), pending.end(),
                              [&](const OrderedChart* c) { return !WaitsForAnother(*c, pending); });
    if (ready == pending.end()) {
      log::Print(
          "Resolve-Cluster-Deploy: Circular dependencies between remaining charts, giving up on "
          "sorting them");
      selected.insert(selected.end(), pending.begin(), pending.end());
      break;
    }
    selected.push_back(*ready);
    pending.erase(ready);
  }

  std::string debug;
  std::vector<NewChart> sorted;
  sorted.reserve(selected.size());
  for (const OrderedChart* c : selected) {
    const HelmChartDeployment& d = c->chart.Chart->Deployment();
    debug += fmt::format("    {}/{} (adjusted order: {})", d.chart_name, d.chart_version,
                         c->adjustedOrder);
    if (c->chart.RequestIndex >= 0) {
      debug += " [requested]";
      result.ResolvedCharts.push_back(c->chart.RequestIndex);
      if (!c->upgradeType.empty()) result.UpgradeCharts[c->chart.RequestIndex] = c->upgradeType;
    } else {
      debug += " [repo dependency]";
      result.DependencyCharts.push_back(c->chart.Chart);
      if (!c->upgradeType.empty()) {
        result.DependencyUpgradeCharts[static_cast<int>(result.DependencyCharts.size()) - 1] =
            c->upgradeType;
      }
    }
    if (!c->upgradeType.empty()) debug += "[upgrade: " + c->upgradeType + "]";
    debug += "\n";
    sorted.push_back(c->chart);
  }
  result.NewCharts = std::move(sorted);
  log::Printf("Resolve-Cluster-Deploy: Sorted result:\n{}", debug);
  return {};
}

Result<void> resolveClusterState::finalizeResult() {
  ZARN_TRY(sortResult());
  const size_t new_charts = result.NewCharts.size();
  if (new_charts != result.ResolvedCharts.size() + result.DependencyCharts.size()) {
    return std::unexpected(New(fmt::format(
        "Invalid resolving (new charts ({}) != resolved requested charts ({}) + dependency "
        "charts ({}))",
        new_charts, result.ResolvedCharts.size(), result.DependencyCharts.size())));
  }
  const size_t decided = result.ResolvedCharts.size() + result.NilCharts.size() +
                         result.IgnoredCharts.size() + result.UnresolvedCharts.size();
  if (decided != result.chart_deployments.size()) {
    return std::unexpected(New(fmt::format(
        "Invalid resolving (resolved charts ({}) + nil charts({}) + ignored charts({}) + "
        "unresolved charts ({}) != requested charts ({}))",
        result.ResolvedCharts.size(), result.NilCharts.size(), result.IgnoredCharts.size(),
        result.UnresolvedCharts.size(), result.chart_deployments.size())));
  }
  const size_t initial = existingCluster.release_deployments.size();
  const size_t final_releases = newCluster.release_deployments.size();
  const size_t upgrades = result.UpgradeCharts.size() + result.DependencyUpgradeCharts.size();
  if (initial + new_charts != final_releases + upgrades) {
    // Every new chart either adds a release or replaces one of its own release line, so the
    // counts only differ when a chart took the name of a release of another line: deploying it
    // would overwrite that release with an unrelated chart. That is a property of the request,
    // not a resolver defect, and is answered like the other refusals of a request.
    return std::unexpected(WithStatusUnprocessableEntity(WithInternalf(
        New("failed to resolve chart deployments - charts share a release name"),
        "Invalid requirements resolving (initial releases ({}) + new charts ({}) != final "
        "releases ({}) + upgrade count ({}))",
        initial, new_charts, final_releases, upgrades)));
  }
  return {};
}

}  // namespace zarn::deployment
