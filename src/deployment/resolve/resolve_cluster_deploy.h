#pragma once

// Resolution of a deploy: which requested charts can go into the cluster, which repository charts
// must come with them to satisfy their requirements, which releases they replace, what stands in
// the way of the rest, and the order in which to deploy them.
//
// The resolution never changes the cluster model it is given: it plays the deploy through on
// copies. It reads the repository's index only (nothing is downloaded). It logs its steps under
// the tag "Resolve-Cluster-Deploy".

#include <memory>

#include "base/error.h"
#include "deployment/chart/helm_repo.h"
#include "deployment/cluster/helm_cluster.h"
#include "deployment/resolve/resolve_cluster_deploy_result.h"

namespace zarn::deployment {

struct ResolveClusterDeployOptions {
  bool skip_dependencies = false;  // never search the repository for dependencies
  bool disable_upgrade = false;    // refuse charts that would replace an existing release
};

// Resolves `charts` (slots may be empty) against `cluster` and `repo` (may be null: no
// dependency search). Charts that cannot be deployed are part of the result, not an error; use
// ResolveClusterDeployResult::ReportUnresolved for one. Errors:
//   "the cluster doesn't start from a consistent state" around CheckClusterConsistent's error;
//   "failed to resolve chart deployments - charts share a release name" (422) when two charts of
//     different release lines would get the same release name (a requested or repository chart
//     and an existing release, or two new charts): deploying both would overwrite one release
//     with an unrelated chart;
//   a text starting "Invalid resolving", "Inconsistent index and chart", "Out of range resolved
//     chart index", "No chart and no index set" or "Empty result expected before sorting" marks a
//     defect of the resolver itself.
[[nodiscard]] Result<ResolveClusterDeployResult> ResolveClusterDeploy(
    const HelmCluster& cluster, const std::shared_ptr<const HelmRepo>& repo,
    const ResolveClusterDeployOptions& options, SourcedChartDeploymentList charts);

}  // namespace zarn::deployment
