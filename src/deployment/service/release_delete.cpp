#include "deployment/service/release_delete.h"

#include "base/log.h"
#include "deployment/cluster/action_config.h"
#include "deployment/resolve/cluster_consistency.h"
#include "deployment/resolve/resolve_cluster_delete.h"
#include "platform/helm/action/action.h"

namespace zarn::deployment {
namespace {

Error releaseNotFound(const std::string& release_name) {
  return WithStatusNotFound(WithInternal(New("helm release not found"), release_name));
}

}  // namespace

Result<std::vector<std::string>> ReleaseDelete(HelmCluster& cluster,
                                               const std::string& release_name) {
  auto found = cluster.ReleaseDeployments.find(release_name);
  if (found == cluster.ReleaseDeployments.end()) {
    return std::unexpected(releaseNotFound(release_name));
  }
  ConsistencyDetails after =
      CheckClusterConsistentAfterUpgrade(cluster, found->second.get(), nullptr);
  if (!after.brokenReleases.empty()) {
    return std::unexpected(WithStatusUnprocessableEntity(
        WithInternalf(New("delete breaks existing helm releases"), "to-delete: {}; would-break: {}",
                      release_name, FormatList(after.brokenReleases))));
  }
  return ReleaseDeleteWithDependents(cluster, release_name);
}

Result<std::vector<std::string>> ReleaseDeleteWithDependents(HelmCluster& cluster,
                                                             const std::string& release_name) {
  auto found = cluster.ReleaseDeployments.find(release_name);
  if (found == cluster.ReleaseDeployments.end()) {
    return std::unexpected(releaseNotFound(release_name));
  }
  const std::vector<HelmReleasePtr> to_delete = ResolveClusterDelete(cluster, found->second);

  std::vector<ActionConfig> configs;
  for (const HelmReleasePtr& release : to_delete) {
    ZARN_ASSIGN_OR_RETURN(ActionConfig config, MakeActionConfig(release->Namespace, nullptr));
    helm::ActionConfig actions = config.Actions();
    auto checked = helm::Uninstall(actions, release->Name, {.dry_run = true});
    if (!checked) {
      return std::unexpected(WithInternal(
          WrapErrUI(checked.error(), "failed the dry-run of deleting a chart"), release->Name));
    }
    configs.push_back(std::move(config));
  }

  std::vector<std::string> deleted;
  for (size_t i = 0; i < to_delete.size(); ++i) {
    const HelmRelease& release = *to_delete[i];
    helm::ActionConfig actions = configs[i].Actions();
    auto uninstalled = helm::Uninstall(actions, release.Name, {});
    if (!uninstalled) {
      return std::unexpected(
          WithInternal(WrapErrUI(uninstalled.error(), "failed to delete a chart"), release.Name));
    }
    log::Printf("Uninstalled {}:{} (name: {} namespace: {})", release.ChartDeployment.ChartName,
                release.ChartDeployment.ChartVersion, release.Name, release.Namespace);
    cluster.UpdateReleaseDeleted(release.Name);
    deleted.push_back(release.Name);
  }
  return deleted;
}

}  // namespace zarn::deployment
