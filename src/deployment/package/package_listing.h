#pragma once

// What an offline package holds, as zarn-package lists it: checked (after the service's own
// unpacking and verification) or unchecked, straight from the file.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "deployment/package/offline_package.h"

namespace zarn::deployment {

struct OfflinePackageListing {
  struct Chart {
    std::string file, name, version, problem;  // problem: why the file did not load as a chart
  };
  std::vector<Chart> charts;
  std::map<std::string, std::string> values;  // chart name → values-order text ("" none)
  std::map<std::string, std::string> images;  // folder → tag ("" none)
  std::vector<std::string> stray_orders;      // an order without values (ignored by the service)
};

// The listing of a package unpacked (and verified) by unpackOfflinePackage into `root`. Errors:
// those of offlinePackageFilesToMap.
[[nodiscard]] Result<OfflinePackageListing> ListOfflinePackageUnpacked(
    const std::string& root, const offlinePackageContent& content);

struct UnverifiedOfflinePackage {
  std::string version;  // "" without the metadata entry, "(unreadable)" when it does not read
  std::map<std::string, int64_t> entry_sizes;  // outer entry name → size
  OfflinePackageListing listing;
};

// The listing of the package file at `path`, read in one pass without checking certificates or
// signatures; the inner archives are read out of the outer one as they stream by. Errors: the
// file's reading errors ("open <path>: ...", "read <path>: ...", "read charts.tar: ..."), also for
// a package cut short.
[[nodiscard]] Result<UnverifiedOfflinePackage> ListOfflinePackageUnverified(
    const std::string& path);

}  // namespace zarn::deployment
