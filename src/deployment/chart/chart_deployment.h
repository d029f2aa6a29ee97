#pragma once

// The deployment metadata of one chart version: what the chart requires from other charts and
// provides to them, how its release is named, where and in which order it is deployed.
//
// The metadata block lives in the chart's description (Chart.yaml), as YAML under the key
// kDeploymentMetadataKey:
//
//   description: |
//     deployment.zarn.io/metadata:
//       apiVersion: v1
//       requires:     [{name: db, value: postgres, version: ">=1.2"}]
//       provides:     [{name: web, version: 2.0.0}]
//       namespace: web
//       nameType: NAME                # anything else (or nothing) means NAME_MAJOR
//       displayName: Web shop         # display-name is read when displayName is absent
//       deployOptions: {order: 10, downgradeOrder: -5, wait: true, skipDryRun: false}
//       deploymentControl: [{name: zarn-system-needs-reboot}]
//
// A description without such a block (prose, other YAML) is accepted: the chart then has no
// requirements, provisions or options, and an empty name type.
//
// A HelmChartDeployment is not changed after NewChartDeployment made it; the functions here are
// pure and may be called from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/semver/version.h"

namespace zarn::json {
class Writer;
}

namespace zarn::deployment {

// One requirement or provision.
struct HelmDeploymentLabel {
  std::string name;
  std::string value;    // a requirement with a value only matches a provision with that value
  std::string version;  // requirement: a version constraint; provision: a version

  friend bool operator==(const HelmDeploymentLabel&, const HelmDeploymentLabel&) = default;
};

// The constraint of a requirement without version, and the version of a provision without one.
inline constexpr std::string_view kDefaultRequiresVersion = "<2";
inline constexpr std::string_view kDefaultProvidesVersion = "0";

// A flag for the deploy pipeline.
struct HelmDeploymentControlLabel {
  std::string name;
  std::string value;

  friend bool operator==(const HelmDeploymentControlLabel&,
                         const HelmDeploymentControlLabel&) = default;
};

// The control label that asks for a system reboot after the chart is deployed.
inline constexpr std::string_view kControlLabelNeedsReboot = "zarn-system-needs-reboot";

struct HelmChartDeployOptions {
  int32_t order = 0;            // lower deploys earlier
  int32_t downgrade_order = 0;  // order when this version is replaced by a lower one of order 0
  bool wait = false;            // install or upgrade waiting for the resources to be ready
  bool skip_dry_run = false;    // no dry run for this chart

  friend bool operator==(const HelmChartDeployOptions&, const HelmChartDeployOptions&) = default;
};

// Release-name scheme. Empty (no metadata block) is treated like NAME_MAJOR everywhere.
using NameType = std::string;
inline constexpr std::string_view kNameTypeName = "NAME";
inline constexpr std::string_view kNameTypeNameMajor = "NAME_MAJOR";

// The relation of a new chart version to an existing one; empty when they are not versions of
// one release line.
using UpgradeType = std::string;
inline constexpr std::string_view kUpgradeTypeUpgrade = "UPGRADE";
inline constexpr std::string_view kUpgradeTypeDowngrade = "DOWNGRADE";
inline constexpr std::string_view kUpgradeTypeSameVersion = "SAME_VERSION";

struct HelmChartDeployment {
  std::string api_version;
  std::string chart_name;
  std::string chart_version;          // as written in the chart
  std::string chart_version_display;  // chart_version without its build metadata
  std::string chart_repo_url;         // empty for uploaded charts and releases
  std::vector<HelmDeploymentLabel> requires_labels;
  std::vector<HelmDeploymentLabel> provides_labels;
  std::string namespace_name;  // empty: the chart name
  std::string name_type;       // kNameTypeName, kNameTypeNameMajor or empty
  std::string display_name;
  HelmChartDeployOptions deploy_options;
  std::vector<HelmDeploymentControlLabel> deployment_control;

  friend bool operator==(const HelmChartDeployment&, const HelmChartDeployment&) = default;
};

// What NewChartDeployment reads of a chart's Helm metadata.
struct ChartMetadataFields {
  std::string_view name;
  std::string_view version;
  std::string_view description;
};

// Builds the deployment metadata of a chart. Every error carries HTTP status 400, a user message
// and the chart's "name/version" (or the offending label and version) as internal detail:
//   "invalid chart-version" (wrapping the version parser's error),
//   "invalid chart-requires: \"name\" is missing",
//   "invalid chart-requires: invalid version-constraint",
//   "invalid chart-provides: \"name\" is missing",
//   "invalid chart-provides: invalid version",
//   "invalid deployment-control: \"name\" is missing".
[[nodiscard]] Result<HelmChartDeployment> NewChartDeployment(const ChartMetadataFields& metadata,
                                                             std::string_view chart_repo_url);

// The Helm release name: the last path element of the chart name (or "chart") cut at its first
// ".", followed for NAME_MAJOR by "-v" and the major version (0 counts as 1), or "-vINVALID" when
// the version does not parse.
std::string GetReleaseName(const HelmChartDeployment& d);

// namespace_name, or the chart name when it is empty.
std::string GetReleaseNamespace(const HelmChartDeployment& d);

// The relation of `new_chart` to `existing`: UPGRADE, DOWNGRADE, SAME_VERSION, or empty when the
// two are different charts or different release lines.
UpgradeType IsChartUpgrade(const HelmChartDeployment& existing,
                           const HelmChartDeployment& new_chart);

// The major number of a parsed version, with 0 counted as 1 (majors 0 and 1 form one release
// line).
uint64_t chartVersionMajor(const semver::Version& version);

// The JSON object of a deployment, keys in field order; requires and provides always as arrays.
void WriteJSON(json::Writer& w, const HelmChartDeployment& d);
void WriteJSON(json::Writer& w, const HelmDeploymentLabel& l);
void WriteJSON(json::Writer& w, const HelmDeploymentControlLabel& l);
void WriteJSON(json::Writer& w, const HelmChartDeployOptions& o);
std::string ToJSON(const HelmChartDeployment& d);

}  // namespace zarn::deployment
