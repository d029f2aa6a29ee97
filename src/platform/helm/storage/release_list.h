#pragma once

// `helm list` over a storage: the latest revision of each release (by namespace and name), then
// the state mask, sorted by release name. With a driver over all namespaces this is
// `helm list -A`.

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/helm/storage/release.h"
#include "platform/helm/storage/storage.h"

namespace zarn::helm {

// The state bits of a list, as Helm numbers them.
enum ListStates : unsigned {
  kListDeployed = 1u << 0,
  kListUninstalled = 1u << 1,
  kListUninstalling = 1u << 2,
  kListPendingInstall = 1u << 3,
  kListPendingUpgrade = 1u << 4,
  kListPendingRollback = 1u << 5,
  kListSuperseded = 1u << 6,
  kListFailed = 1u << 7,
  kListUnknown = 1u << 8,
  kListAll = (1u << 9) - 1,
};

// The bit of a status name; unknown names count as kListUnknown.
unsigned ListStateOf(std::string_view status);

struct ReleaseListOptions {
  unsigned state_mask = kListDeployed | kListFailed;  // helm list's default
  bool reverse = false;                               // names descending
  int limit = 0;                                      // 0: no limit
  int offset = 0;
};

// Errors: the storage's list error. Releases of equal name (in different namespaces) come in no
// defined order, as in Helm.
[[nodiscard]] Result<std::vector<Release>> ListReleases(Storage& storage,
                                                        const ReleaseListOptions& options = {});

}  // namespace zarn::helm
