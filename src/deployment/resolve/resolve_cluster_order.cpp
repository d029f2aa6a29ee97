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
  UpgradeType upgrade_type;
  int32_t adjusted_order = 0;
};

// True when another chart of `pending` than `a` provides something that `a` requires.
bool WaitsForAnother(const OrderedChart& a, const std::vector<const OrderedChart*>& pending) {
  const HelmChartDeployment& d = a.chart.chart->Deployment();
  for (const OrderedChart* b : pending) {
    if (b == &a) continue;
    for (const HelmDeploymentLabel& r : d.requires_labels) {
      for (const HelmDeploymentLabel& p : b->chart.chart->Deployment().provides_labels) {
        if (CheckRequiresToProvides(r, p)) return true;
      }
    }
  }
  return false;
}

}  // namespace

Result<void> resolveClusterState::sortResult() {
  if (!result.resolved_charts.empty() || !result.upgrade_charts.empty() ||
      !result.dependency_charts.empty() || !result.dependency_upgrade_charts.empty()) {
    return std::unexpected(New("Empty result expected before sorting"));
  }
  std::vector<OrderedChart> charts;
  charts.reserve(result.new_charts.size());
  for (NewChart& c : result.new_charts) {
    const HelmChartDeployment& d = c.chart->Deployment();
    auto [type, release] = existing_cluster.GetChartUpgradeType(d);
    int32_t order = d.deploy_options.order;
    if (type == kUpgradeTypeDowngrade && order == 0) {
      order = release->chart_deployment.deploy_options.downgrade_order;
    }
    charts.push_back(
        {.chart = std::move(c), .upgrade_type = std::move(type), .adjusted_order = order});
  }
  std::stable_sort(charts.begin(), charts.end(), [](const OrderedChart& a, const OrderedChart& b) {
    return a.adjusted_order < b.adjusted_order;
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
    const HelmChartDeployment& d = c->chart.chart->Deployment();
    debug += fmt::format("    {}/{} (adjusted order: {})", d.chart_name, d.chart_version,
                         c->adjusted_order);
    if (c->chart.request_index >= 0) {
      debug += " [requested]";
      result.resolved_charts.push_back(c->chart.request_index);
      if (!c->upgrade_type.empty()) result.upgrade_charts[c->chart.request_index] = c->upgrade_type;
    } else {
      debug += " [repo dependency]";
      result.dependency_charts.push_back(c->chart.chart);
      if (!c->upgrade_type.empty()) {
        result.dependency_upgrade_charts[static_cast<int>(result.dependency_charts.size()) - 1] =
            c->upgrade_type;
      }
    }
    if (!c->upgrade_type.empty()) debug += "[upgrade: " + c->upgrade_type + "]";
    debug += "\n";
    sorted.push_back(c->chart);
  }
  result.new_charts = std::move(sorted);
  log::Printf("Resolve-Cluster-Deploy: Sorted result:\n{}", debug);
  return {};
}

Result<void> resolveClusterState::finalizeResult() {
  ZARN_TRY(sortResult());
  const size_t new_charts = result.new_charts.size();
  if (new_charts != result.resolved_charts.size() + result.dependency_charts.size()) {
    return std::unexpected(New(fmt::format(
        "Invalid resolving (new charts ({}) != resolved requested charts ({}) + dependency "
        "charts ({}))",
        new_charts, result.resolved_charts.size(), result.dependency_charts.size())));
  }
  const size_t decided = result.resolved_charts.size() + result.nil_charts.size() +
                         result.ignored_charts.size() + result.unresolved_charts.size();
  if (decided != result.chart_deployments.size()) {
    return std::unexpected(New(fmt::format(
        "Invalid resolving (resolved charts ({}) + nil charts({}) + ignored charts({}) + "
        "unresolved charts ({}) != requested charts ({}))",
        result.resolved_charts.size(), result.nil_charts.size(), result.ignored_charts.size(),
        result.unresolved_charts.size(), result.chart_deployments.size())));
  }
  const size_t initial = existing_cluster.release_deployments.size();
  const size_t final_releases = new_cluster.release_deployments.size();
  const size_t upgrades = result.upgrade_charts.size() + result.dependency_upgrade_charts.size();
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
