#pragma once

// Where the staging area and a started deploy survive a restart: a root folder R holding the
// uploaded offline packages as they arrived (R/offline-packages/package<digits>), the staged
// chart list (R/charts.json), the options of the last deploy (R/deploy-options.json) and whether
// a deploy has started (R/status.json). Without a root folder nothing is stored.
//
// Every file is replaced whole: written beside its place under a temporary name, flushed to disk
// and renamed over the old one, so a crash while saving leaves the old file or the new one. A
// package whose copy fails is removed. Names, formats and modes are those the service has always
// written, so a store written by an older build loads.
//
// No lock of its own: the callers serialise (the service lock, or the start-up task alone).

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "deployment/chart/sourced_chart_deployment.h"
#include "deployment/staging/deploy_options.h"
#include "platform/http/multipart_form.h"

namespace zarn::deployment {

// One entry of charts.json, keys as the field names: "Name", "Version", "RepoURL" (empty for a
// chart of an offline package), "ID" (its slot when saved).
struct PersistedChartDeployment {
  std::string name;
  std::string version;
  std::string repo_url;
  int32_t id = 0;

  bool operator==(const PersistedChartDeployment&) const = default;
};

class StagingPersist {
 public:
  virtual ~StagingPersist() = default;

  // Removes everything under R, whatever made it; R stays. Error: "failed to read persistent
  // dir" (internal detail R). Removal errors are ignored.
  [[nodiscard]] virtual Result<void> Delete() = 0;
  // The saved chart list; a missing file is an empty list, a JSON null element an empty entry.
  // Errors: "failed to read charts file", "failed to load charts file" (internal detail: path).
  [[nodiscard]] virtual Result<std::vector<std::optional<PersistedChartDeployment>>>
  LoadCharts() = 0;
  // The saved options; a missing file gives the defaults. Errors: "failed to read options file",
  // "failed to unmarshal options" (internal detail: path).
  [[nodiscard]] virtual Result<HelmStagingDeployOptions> LoadDeployOptions() = 0;
  // The started flag; a missing file is false. Errors: "failed to read status file", "failed to
  // unmarshal status" (internal detail: path).
  [[nodiscard]] virtual Result<bool> LoadDeployStarted() = 0;

  using AddPackage = std::function<Result<void>(const std::string& path, std::istream& content)>;
  // Calls `add` for every stored package, in name order, with its path and its open content;
  // each file is closed once its add returns. A missing folder loads nothing. Errors: "failed to
  // read packages dir", "failed to open package", "failed to add package" around add's error
  // (internal detail: the path); the first ends the load.
  [[nodiscard]] virtual Result<void> LoadPackages(const AddPackage& add) = 0;

  // Saves the non-empty slots, each with its slot as ID. Error: "failed to persist charts to
  // file" (internal detail: path); R must exist.
  [[nodiscard]] virtual Result<void> SaveCharts(
      std::span<const std::shared_ptr<SourcedChartDeployment>> slots) = 0;
  // Error: the write's own, unwrapped.
  [[nodiscard]] virtual Result<void> SaveDeployOptions(const HelmStagingDeployOptions& o) = 0;
  // Reads the status first and writes nothing when that fails (its error). Error: "failed to
  // write status" (internal detail: path).
  [[nodiscard]] virtual Result<void> SaveDeployStarted(bool started) = 0;
  // Stores each upload, read again from its start, under a new name; creates the packages folder
  // (and R) when missing. Errors: "failed to open package file" (internal detail: the upload's
  // name), "failed to create destination file", "failed to copy content". The first ends the
  // save; files stored before it stay, the failed one is removed.
  [[nodiscard]] virtual Result<void> SavePackages(
      std::span<const http::FileHeader* const> files) = 0;
};

// A store under `root`; an empty root stores nothing and loads empty. Nothing is touched on disk
// here.
std::unique_ptr<StagingPersist> NewStagingPersist(const std::string& root);

}  // namespace zarn::deployment
