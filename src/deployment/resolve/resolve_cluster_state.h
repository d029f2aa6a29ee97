#pragma once

// The working state of one ResolveClusterDeploy call, shared by the resolution and the ordering
// sources of this folder. Not for use outside the resolver.

#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "deployment/chart/helm_repo.h"
#include "deployment/cluster/helm_cluster.h"
#include "deployment/resolve/resolve_cluster_deploy.h"
#include "deployment/resolve/resolve_cluster_deploy_result.h"

namespace zarn::deployment {

struct resolveClusterState {
  const HelmCluster& existing_cluster;  // never changed
  HelmCluster new_cluster;              // the existing cluster with the resolved charts added
  std::shared_ptr<const HelmRepo> helm_repo;
  ResolveClusterDeployOptions options;
  ResolveClusterDeployResult result;
  ClusterDeployUnique deploy_unique;
  std::vector<int> to_resolve_charts;  // request indexes still to decide, in request order

  // Removes `index` from to_resolve_charts keeping the order of the others; false when absent.
  bool eraseToResolve(int index);
  // Adds a chart to new_cluster and new_charts: a requested one by index (chart may be null), or a
  // dependency with index -1 and its chart.
  [[nodiscard]] Result<void> addResolved(SourcedChartDeploymentPtr chart, int index);
  // Moves a still undecided index to unresolved_charts.
  void addUnresolved(int index);
  // Puts new_charts into deploy order and fills resolved_charts, upgrade_charts, dependency_charts
  // and dependency_upgrade_charts from it.
  [[nodiscard]] Result<void> sortResult();
  // sortResult, then the counting checks of a finished resolution.
  [[nodiscard]] Result<void> finalizeResult();
};

// The release a sourced chart becomes in a cluster model.
HelmReleasePtr ReleaseOf(const SourcedChartDeployment& chart);

// "name/version" of a chart.
std::string ChartText(const HelmChartDeployment& d);

}  // namespace zarn::deployment
