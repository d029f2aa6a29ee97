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
  const HelmCluster& existingCluster;  // never changed
  HelmCluster newCluster;              // the existing cluster with the resolved charts added
  std::shared_ptr<const HelmRepo> helmRepo;
  ResolveClusterDeployOptions options;
  ResolveClusterDeployResult result;
  ClusterDeployUnique deployUnique;
  std::vector<int> toResolveCharts;  // request indexes still to decide, in request order

  // Removes `index` from toResolveCharts keeping the order of the others; false when absent.
  bool eraseToResolve(int index);
  // Adds a chart to newCluster and NewCharts: a requested one by index (chart may be null), or a
  // dependency with index -1 and its chart.
  [[nodiscard]] Result<void> addResolved(SourcedChartDeploymentPtr chart, int index);
  // Moves a still undecided index to UnresolvedCharts.
  void addUnresolved(int index);
  // Puts NewCharts into deploy order and fills ResolvedCharts, UpgradeCharts, DependencyCharts and
  // DependencyUpgradeCharts from it.
  [[nodiscard]] Result<void> sortResult();
  // sortResult, then the counting checks of a finished resolution.
  [[nodiscard]] Result<void> finalizeResult();
};

// The release a sourced chart becomes in a cluster model.
HelmReleasePtr ReleaseOf(const SourcedChartDeployment& chart);

// "name/version" of a chart.
std::string ChartText(const HelmChartDeployment& d);

}  // namespace zarn::deployment
