/*
 * Uninstalls a release, either refusing when others would break or taking along the releases the
 * resolver adds. ReleaseDelete makes the consistency check and then hands over to
 * ReleaseDeleteWithDependents, which dry-runs every uninstall before it does the first real one.
 * The caller's cluster model is updated after each uninstall, so it has to describe the deployed
 * releases when the call begins.
 */
#include "deployment/service/release_delete.h"

#include "base/log.h"
#include "deployment/cluster/cluster_action_config.h"
#include "deployment/resolve/cluster_consistency.h"
#include "deployment/resolve/resolve_cluster_delete.h"
#include "platform/helm/action/action.h"

namespace zarn::deployment {
namespace {

Error ReleaseNotFound(const std::string& release_name) {
  return WithStatusNotFound(WithInternal(New("helm release not found"), release_name));
}

}  // namespace

Result<std::vector<std::string>> ReleaseDelete(HelmCluster& cluster,
                                               const std::string& release_name) {
  auto found = cluster.release_deployments.find(release_name);
  if (found == cluster.release_deployments.end()) {
    return std::unexpected(ReleaseNotFound(release_name));
  }
  // The null replacement asks how the cluster would stand with this release gone and nothing in
  // its place.
  ConsistencyDetails after =
      CheckClusterConsistentAfterUpgrade(cluster, found->second.get(), nullptr);
  if (!after.broken_releases.empty()) {
    return std::unexpected(WithStatusUnprocessableEntity(
        WithInternalf(New("delete breaks existing helm releases"), "to-delete: {}; would-break: {}",
                      release_name, FormatList(after.broken_releases))));
  }
  return ReleaseDeleteWithDependents(cluster, release_name);
}

Result<std::vector<std::string>> ReleaseDeleteWithDependents(HelmCluster& cluster,
                                                             const std::string& release_name) {
  auto found = cluster.release_deployments.find(release_name);
  if (found == cluster.release_deployments.end()) {
    return std::unexpected(ReleaseNotFound(release_name));
  }
  const std::vector<HelmReleasePtr> to_delete = ResolveClusterDelete(cluster, found->second);

  // Filled in step with to_delete: configs[i] belongs to to_delete[i], and the second loop relies
  // on that. Finishing the dry-runs first means that a failure found by one of them leaves the
  // cluster untouched.
  std::vector<ClusterActionConfig> configs;
  for (const HelmReleasePtr& release : to_delete) {
    ZARN_ASSIGN_OR_RETURN(ClusterActionConfig config,
                          MakeActionConfig(release->namespace_name, nullptr));
    helm::ActionConfig actions = config.Actions();
    auto checked = helm::Uninstall(actions, release->name, {.dry_run = true});
    if (!checked) {
      return std::unexpected(WithInternal(
          WrapErrUI(checked.error(), "failed the dry-run of deleting a chart"), release->name));
    }
    configs.push_back(std::move(config));
  }

  std::vector<std::string> deleted;
  for (size_t i = 0; i < to_delete.size(); ++i) {
    const HelmRelease& release = *to_delete[i];
    helm::ActionConfig actions = configs[i].Actions();
    auto uninstalled = helm::Uninstall(actions, release.name, {});
    // Stops at the first failure without undoing earlier work: if the second of three fails, the
    // first stays uninstalled, the third isn't tried, and the caller gets the error instead of the
    // list.
    if (!uninstalled) {
      return std::unexpected(
          WithInternal(WrapErrUI(uninstalled.error(), "failed to delete a chart"), release.name));
    }
    log::Printf("Uninstalled {}:{} (name: {} namespace: {})", release.chart_deployment.chart_name,
                release.chart_deployment.chart_version, release.name, release.namespace_name);
    // to_delete holds its own pointers, so release can still be read after the model has dropped
    // it.
    cluster.UpdateReleaseDeleted(release.name);
    deleted.push_back(release.name);
  }
  return deleted;
}

}  // namespace zarn::deployment
