#pragma once

// Whether the releases of a cluster model satisfy each other's requirements, now or after one
// release is replaced, added or deleted. A requirement is met by a provision of the same name
// whose value matches (when the requirement names one) and whose version satisfies the
// requirement's constraint; an unversioned requirement means "<2", an unversioned provision "0".
//
// All functions only read the model.

#include <string>
#include <vector>

#include "base/error.h"
#include "deployment/chart/chart_deployment.h"
#include "deployment/cluster/helm_cluster.h"

namespace zarn::deployment {

struct ConsistencyDetails {
  std::vector<HelmDeploymentLabel> missing_requires;
  std::vector<std::string> broken_releases;  // release names, one per failed requirement
  bool consistent = true;                    // both lists empty
};

// True when `provision` satisfies `requirement`. Constraints and versions are valid by
// construction; one that does not parse satisfies nothing.
bool CheckRequiresToProvides(const HelmDeploymentLabel& requirement,
                             const HelmDeploymentLabel& provision);

// True when a release of the model provides something that satisfies `requirement`.
bool ProvidedInCluster(const HelmCluster& cluster, const HelmDeploymentLabel& requirement);

// Every unmet requirement of the model, with the requiring release's name; the lists are
// parallel (entry i of one belongs to entry i of the other) and in label-name order.
ConsistencyDetails CheckClusterConsistentDetails(const HelmCluster& cluster);

// Nothing when consistent; else "the cluster is in an inconsistent state" with the broken
// releases and missing requirements as internal detail, and no HTTP status.
[[nodiscard]] Result<void> CheckClusterConsistent(const HelmCluster& cluster);

// The model after replacing `to_upgrade` by `chart` (both given), installing `chart` (no
// release) or deleting `to_upgrade` (no chart). missing_requires: the requirements of `chart` that
// no other release provides (its own provisions do not count); broken_releases: the releases whose
// requirement, met by a provision of `to_upgrade` now, would be met neither by another release
// nor by `chart`. The lists are not parallel.
ConsistencyDetails CheckClusterConsistentAfterUpgrade(const HelmCluster& cluster,
                                                      const HelmRelease* to_upgrade,
                                                      const HelmChartDeployment* chart);
ConsistencyDetails CheckClusterConsistentAfterDelete(const HelmCluster& cluster,
                                                     const HelmRelease& release);

// The list forms of log lines and internal details: "{name value version}" for a label, items in
// square brackets separated by single spaces for a list.
std::string FormatLabel(const HelmDeploymentLabel& label);
std::string FormatLabels(const std::vector<HelmDeploymentLabel>& labels);
std::string FormatList(const std::vector<std::string>& items);

}  // namespace zarn::deployment
