#pragma once

// Helm's release storage over one driver: the operations the install, upgrade, rollback,
// uninstall and list actions use, with Helm's semantics and errors.
//
// Errors: the driver's (ErrReleaseNotFound() and ErrReleaseExists() are sentinels, see
// storage_driver.h); Deployed: "\"<name>\" has no deployed releases" (Is ErrNoDeployedReleases());
// Last: the History error, or "no revision for release \"<name>\"".
// Thread-safety: that of the driver.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/helm/storage/release.h"
#include "platform/helm/storage/storage_driver.h"

namespace zarn::helm {

class Storage {
 public:
  explicit Storage(std::unique_ptr<Driver> driver) : driver_(std::move(driver)) {}

  Driver& driver() { return *driver_; }
  // When > 0, Create first prunes the release's history to max_history - 1 records: the oldest
  // first, never the latest deployed one. Helm's upgrade and rollback use 10 by default; install
  // sets none.
  int max_history = 0;

  [[nodiscard]] Result<Release> Get(const std::string& name, int64_t version);
  [[nodiscard]] Result<void> Create(const Release& rel);
  [[nodiscard]] Result<void> Update(const Release& rel);
  [[nodiscard]] Result<Release> Delete(const std::string& name, int64_t version);
  // Every record of the driver's namespace(s).
  [[nodiscard]] Result<std::vector<Release>> ListReleases();
  // Records whose decoded status is deployed / uninstalled.
  [[nodiscard]] Result<std::vector<Release>> ListDeployed();
  [[nodiscard]] Result<std::vector<Release>> ListUninstalled();
  // Every revision of a release, in the driver's order (ErrReleaseNotFound when none).
  [[nodiscard]] Result<std::vector<Release>> History(const std::string& name);
  // The deployed revision with the highest number.
  [[nodiscard]] Result<Release> Deployed(const std::string& name);
  // Every record labelled deployed.
  [[nodiscard]] Result<std::vector<Release>> DeployedAll(const std::string& name);
  // The revision with the highest number, whatever its state.
  [[nodiscard]] Result<Release> Last(const std::string& name);

  // "\"<name>\" has no deployed releases", wrapping ErrNoDeployedReleases().
  static Error NoDeployedReleases(const std::string& name);

 private:
  Result<void> RemoveLeastRecent(const std::string& name, int max);

  std::unique_ptr<Driver> driver_;
};

}  // namespace zarn::helm
