#pragma once

// The available upgrades of a cluster: for every release, the newest repository version of its
// chart within its major version (0.x and 1.x are one line) that resolves against the upgraded
// cluster, with the repository charts it needs.

#include <memory>

#include "base/error.h"
#include "deployment/chart/helm_repo.h"
#include "deployment/cluster/helm_cluster.h"
#include "deployment/resolve/resolve_cluster_deploy_result.h"

namespace zarn::deployment {

// The charts to deploy, each a repository chart, each listed once: a chart that one release's
// upgrade brought in as a dependency is not listed again when it is also the upgrade of its own
// release. Releases are visited in release-name order; a release whose candidates all fail to
// resolve stays as it is. Errors:
//   "the cluster doesn't start from a consistent state" around CheckClusterConsistent's error;
//   "failed to resolve a possible chart update" around ResolveClusterDeploy's error, with the
//     candidate "chart: name/version" as internal detail;
//   "failed to upgrade to a consistent cluster" around CheckClusterConsistent's error.
[[nodiscard]] Result<SourcedChartDeploymentList> ResolveClusterUpgrade(
    const HelmCluster& cluster, const std::shared_ptr<const HelmRepo>& repo);

}  // namespace zarn::deployment
