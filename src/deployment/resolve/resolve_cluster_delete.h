#pragma once

// The releases that go when one release is deleted.

#include <vector>

#include "deployment/cluster/helm_cluster.h"

namespace zarn::deployment {

// `release` and, recursively, every release of `cluster` that would lose a requirement without
// it: dependents first, `release` last, each release once at its first position. Dependents are
// judged against the unchanged cluster. Releases that depend on each other in a cycle are listed
// once each: a release that was already visited is not descended into again.
std::vector<HelmReleasePtr> ResolveClusterDelete(const HelmCluster& cluster,
                                                 const HelmReleasePtr& release);

}  // namespace zarn::deployment
