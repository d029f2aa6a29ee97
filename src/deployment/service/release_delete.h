#pragma once

// The release deletes of the service: they ask the resolver which releases depend on the one to
// delete and whether deleting it breaks any, then uninstall through the cluster operations.

#include <string>
#include <vector>

#include "base/error.h"
#include "deployment/cluster/helm_cluster.h"

namespace zarn::deployment {

// Deletes a release that no other release needs; returns the deleted names. Errors: "helm release
// not found" (404), "delete breaks existing helm releases" (422, "to-delete: x; would-break:
// [a b]"), and those of ReleaseDeleteWithDependents.
[[nodiscard]] Result<std::vector<std::string>> ReleaseDelete(HelmCluster& cluster,
                                                             const std::string& release_name);

// Deletes a release and every release that depends on it, dependents first, and drops them from
// the model; returns the deleted names in that order. Every uninstall is dry-run first, and
// nothing is deleted when one of those fails. Errors: "helm release not found" (404);
// MakeActionConfig's unchanged; "failed the dry-run of deleting a chart" and "failed to delete a
// chart" (internal detail: the release); the releases deleted before a failure stay deleted.
[[nodiscard]] Result<std::vector<std::string>> ReleaseDeleteWithDependents(
    HelmCluster& cluster, const std::string& release_name);

}  // namespace zarn::deployment
