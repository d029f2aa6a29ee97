/*
 * Keeps the release model consistent as releases come and go, and answers which release a chart
 * would replace. Adding a release first looks up one of the same line and deletes it, then fills
 * the name map, the chart index and both label indexes; deleting clears the same four structures.
 * The lookup walks the chart index and resolves each name through the name map, so those two must
 * change together.
 */
#include "deployment/cluster/helm_cluster.h"

#include <algorithm>

#include "platform/json/writer.h"

namespace zarn::deployment {
namespace {

// Entries are matched by object address, so another release with the same labels keeps its own. A
// label name listed twice does no harm, since the second pass finds nothing left to erase.
void removeFromReleaseDeploymentMap(DeploymentLabelToReleaseMap& map,
                                    const std::vector<HelmDeploymentLabel>& labels,
                                    const HelmRelease* release) {
  for (const HelmDeploymentLabel& label : labels) {
    auto it = map.find(label.name);
    if (it == map.end()) continue;
    std::erase_if(it->second, [release](const DeploymentLabelToRelease& e) {
      return e.release.get() == release;
    });
  }
}

}  // namespace

void HelmCluster::UpdateReleaseDeployed(HelmReleasePtr add_release) {
  if (HelmReleasePtr existing = GetChartUpgradeRelease(add_release->chart_deployment)) {
    // The local pointer shares ownership, so the name passed here stays valid while the map entry
    // is erased.
    UpdateReleaseDeleted(existing->name);
  }
  HelmReleasePtr& slot = release_deployments[add_release->name];
  if (slot != nullptr) {
    // An unrelated release of the same name gives up its name (its label entries stay).
    releases_by_chart_.erase({slot->chart_deployment.chart_name, slot->name});
  }
  // The chart index holds views into the old release's texts, so its pair has to be gone before
  // this assignment, which may free that release.
  slot = add_release;
  releases_by_chart_.emplace(add_release->chart_deployment.chart_name, add_release->name);
  for (const HelmDeploymentLabel& label : add_release->chart_deployment.requires_labels) {
    requires_map[label.name].push_back({.deployment_label = label, .release = add_release});
  }
  for (const HelmDeploymentLabel& label : add_release->chart_deployment.provides_labels) {
    provides_map[label.name].push_back({.deployment_label = label, .release = add_release});
  }
}

void HelmCluster::UpdateReleaseDeleted(std::string_view release_name) {
  auto it = release_deployments.find(release_name);
  if (it == release_deployments.end()) return;
  // Keep the release alive while its entries are filtered out.
  HelmReleasePtr release = it->second;
  removeFromReleaseDeploymentMap(requires_map, release->chart_deployment.requires_labels,
                                 release.get());
  removeFromReleaseDeploymentMap(provides_map, release->chart_deployment.provides_labels,
                                 release.get());
  release_deployments.erase(it);
  releases_by_chart_.erase({release->chart_deployment.chart_name, release->name});
}

std::pair<UpgradeType, HelmReleasePtr> HelmCluster::GetChartUpgradeType(
    const HelmChartDeployment& chart) const {
  // Release-name order, as a walk over all releases would find them.
  const std::string_view chart_name = chart.chart_name;
  // An empty view sorts before any release name, so the walk starts at the chart's first pair:
  // with (a, x), (b, r1) and (b, r2), a search for b starts at r1 and stops after r2.
  for (auto it = releases_by_chart_.lower_bound({chart_name, std::string_view()});
       it != releases_by_chart_.end() && it->first == chart_name; ++it) {
    // There is no check for end() here: every pair of the index must name a release that is
    // present in release_deployments.
    const HelmReleasePtr& release = release_deployments.find(it->second)->second;
    UpgradeType type = IsChartUpgrade(release->chart_deployment, chart);
    if (!type.empty()) return {std::move(type), release};
  }
  return {UpgradeType(), nullptr};
}

void WriteJSON(json::Writer& w, const HelmRelease& r) {
  w.BeginObject();
  w.Key("chartDeployment");
  WriteJSON(w, r.chart_deployment);
  w.Key("name");
  w.String(r.name);
  w.Key("namespace");
  w.String(r.namespace_name);
  w.EndObject();
}

HelmReleasePtr HelmCluster::GetChartUpgradeRelease(const HelmChartDeployment& chart) const {
  return GetChartUpgradeType(chart).second;
}

}  // namespace zarn::deployment
