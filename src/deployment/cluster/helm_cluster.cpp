#include "deployment/cluster/helm_cluster.h"

#include <algorithm>

#include "platform/json/writer.h"

namespace zarn::deployment {
namespace {

void removeFromReleaseDeploymentMap(DeploymentLabelToReleaseMap& map,
                                    const std::vector<HelmDeploymentLabel>& labels,
                                    const HelmRelease* release) {
  for (const HelmDeploymentLabel& label : labels) {
    auto it = map.find(label.Name);
    if (it == map.end()) continue;
    std::erase_if(it->second, [release](const DeploymentLabelToRelease& e) {
      return e.Release.get() == release;
    });
  }
}

}  // namespace

void HelmCluster::UpdateReleaseDeployed(HelmReleasePtr add_release) {
  if (HelmReleasePtr existing = GetChartUpgradeRelease(add_release->ChartDeployment)) {
    UpdateReleaseDeleted(existing->Name);
  }
  HelmReleasePtr& slot = ReleaseDeployments[add_release->Name];
  if (slot != nullptr) {
    // An unrelated release of the same name gives up its name (its label entries stay).
    releasesByChart_.erase({slot->ChartDeployment.ChartName, slot->Name});
  }
  slot = add_release;
  releasesByChart_.emplace(add_release->ChartDeployment.ChartName, add_release->Name);
  for (const HelmDeploymentLabel& label : add_release->ChartDeployment.Requires) {
    RequiresMap[label.Name].push_back({.DeploymentLabel = label, .Release = add_release});
  }
  for (const HelmDeploymentLabel& label : add_release->ChartDeployment.Provides) {
    ProvidesMap[label.Name].push_back({.DeploymentLabel = label, .Release = add_release});
  }
}

void HelmCluster::UpdateReleaseDeleted(std::string_view release_name) {
  auto it = ReleaseDeployments.find(release_name);
  if (it == ReleaseDeployments.end()) return;
  // Keep the release alive while its entries are filtered out.
  HelmReleasePtr release = it->second;
  removeFromReleaseDeploymentMap(RequiresMap, release->ChartDeployment.Requires, release.get());
  removeFromReleaseDeploymentMap(ProvidesMap, release->ChartDeployment.Provides, release.get());
  ReleaseDeployments.erase(it);
  releasesByChart_.erase({release->ChartDeployment.ChartName, release->Name});
}

std::pair<UpgradeType, HelmReleasePtr> HelmCluster::GetChartUpgradeType(
    const HelmChartDeployment& chart) const {
  // Release-name order, as a walk over all releases would find them.
  const std::string_view chart_name = chart.ChartName;
  for (auto it = releasesByChart_.lower_bound({chart_name, std::string_view()});
       it != releasesByChart_.end() && it->first == chart_name; ++it) {
    const HelmReleasePtr& release = ReleaseDeployments.find(it->second)->second;
    UpgradeType type = IsChartUpgrade(release->ChartDeployment, chart);
    if (!type.empty()) return {std::move(type), release};
  }
  return {UpgradeType(), nullptr};
}

void WriteJSON(json::Writer& w, const HelmRelease& r) {
  w.BeginObject();
  w.Key("chartDeployment");
  WriteJSON(w, r.ChartDeployment);
  w.Key("name");
  w.String(r.Name);
  w.Key("namespace");
  w.String(r.Namespace);
  w.EndObject();
}

HelmReleasePtr HelmCluster::GetChartUpgradeRelease(const HelmChartDeployment& chart) const {
  return GetChartUpgradeType(chart).second;
}

}  // namespace zarn::deployment
