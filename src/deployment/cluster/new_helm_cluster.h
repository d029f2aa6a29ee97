#pragma once

// The model of the releases deployed in the cluster now, read through Helm's release storage.

#include "base/error.h"
#include "deployment/cluster/helm_cluster.h"

namespace zarn::helm {
struct Release;
}

namespace zarn::deployment {

// The deployed releases of every namespace (the latest revision of each, only when it is
// deployed), added in release-name order, and the Kubernetes client of the cluster.
// Errors, returned unchanged: the action configuration's, the list's ("Kubernetes cluster
// unreachable: ..." first of all), a release's chart metadata (NewChartDeployment's);
// "failed to get the kubernetes client object". No partial model is returned.
[[nodiscard]] Result<HelmCluster> NewHelmCluster();

// A release of the model from one Helm release record: the deployment metadata of its chart (no
// repository URL), its name and its namespace. Errors: NewChartDeployment's (a record without a
// chart has neither name nor version, which fails as an unreadable version).
[[nodiscard]] Result<HelmReleasePtr> NewDeployedHelmRelease(const helm::Release& release);

}  // namespace zarn::deployment
