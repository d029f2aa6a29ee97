#pragma once

// A Helm 3 release record: one revision of an installed chart, as Helm stores it (the release
// with its info, the chart as stored, the user-supplied values, the rendered manifest and the
// hooks), and its JSON as Go's encoding/json writes and reads it.
//
// Writing follows Go's json.Marshal of Helm's structs: fields in declaration order, the
// omitempty rules of each field, times in RFC 3339 with nanoseconds (a zero time of Info or a
// hook run as ""), file contents and the schema as base64, maps sorted by key, <, > and &
// escaped. Only the parent chart is stored: sub-charts and the raw file list are not part of a
// record. Reading is as tolerant as Go's decoder: keys match fields without regard to ASCII case,
// unknown keys are ignored, null leaves a field empty; a value of the wrong JSON type fails with
// Go's "json: cannot unmarshal <kind> into Go struct field <Type>.<field> of type <type>".

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/golang/time_instant.h"
#include "platform/helm/chart/chart.h"
#include "platform/value/value.h"

namespace zarn::helm {

// Release states, as stored in info.status and the storage label "status".
inline constexpr const char* kStatusUnknown = "unknown";
inline constexpr const char* kStatusDeployed = "deployed";
inline constexpr const char* kStatusUninstalled = "uninstalled";
inline constexpr const char* kStatusSuperseded = "superseded";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusUninstalling = "uninstalling";
inline constexpr const char* kStatusPendingInstall = "pending-install";
inline constexpr const char* kStatusPendingUpgrade = "pending-upgrade";
inline constexpr const char* kStatusPendingRollback = "pending-rollback";

// True for the three pending-* states.
bool IsPendingStatus(std::string_view status);

struct ReleaseInfo {
  golang::Time first_deployed;  // zero time: written as ""
  golang::Time last_deployed;
  golang::Time deleted;
  std::string description;
  std::string status;  // one of the kStatus* names
  std::string notes;
};

// Hook phases of a run: "", "Running", "Succeeded", "Failed", "Unknown".
struct HookExecution {
  golang::Time started_at;
  golang::Time completed_at;
  std::string phase;
};

struct Hook {
  std::string name;
  std::string kind;
  std::string path;      // template path, e.g. "mychart/templates/job.yaml"
  std::string manifest;  // the single YAML document
  std::vector<std::string> events;
  HookExecution last_run;
  int64_t weight = 0;
  std::vector<std::string> delete_policies;
};

struct Release {
  std::string name;
  std::optional<ReleaseInfo> info;
  std::shared_ptr<Chart> chart;  // null: no chart
  value::Value config;           // user-supplied values: a map or nil
  std::string manifest;
  std::vector<Hook> hooks;
  int64_t version = 0;  // the revision, from 1
  std::string namespace_name;
  // Storage labels: never part of the JSON. What a driver fills in depends on the operation
  // (see storage_driver.h).
  std::map<std::string, std::string> labels;

  // info.status, or "" without info.
  const std::string& Status() const;
};

// json.Marshal(*release.Release). Fails only for values Go cannot write (NaN in the config).
[[nodiscard]] Result<std::string> MarshalRelease(const Release& rel);
// json.Unmarshal into a release.Release. Numbers of config and chart values become float64 as in
// Go. Errors: Go's syntax and type errors.
[[nodiscard]] Result<Release> UnmarshalRelease(std::string_view json);

}  // namespace zarn::helm
