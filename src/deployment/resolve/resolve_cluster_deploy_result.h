#pragma once

// What a resolution decided about a list of requested charts, in deploy order.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "deployment/chart/chart_deployment.h"
#include "deployment/chart/sourced_chart_deployment.h"

namespace zarn::deployment {

using SourcedChartDeploymentPtr = std::shared_ptr<SourcedChartDeployment>;
// A requested list; empty slots (nullptr) keep the positions of the others.
using SourcedChartDeploymentList = std::vector<SourcedChartDeploymentPtr>;

// A chart the resolution adds to the cluster.
struct NewChart {
  SourcedChartDeploymentPtr chart;
  int request_index = -1;  // position in the requested list; -1 for a repository dependency
};

struct ResolveClusterDeployResult {
  // The requested list exactly as passed in; every index below refers to it.
  SourcedChartDeploymentList chart_deployments;
  // Requested charts and dependencies that go into the cluster, in deploy order.
  std::vector<NewChart> new_charts;
  // Request indexes of the resolved requested charts, in deploy order.
  std::vector<int> resolved_charts;
  // Request index to the relation with the release it replaces (UPGRADE, DOWNGRADE, SAME_VERSION).
  std::map<int, UpgradeType> upgrade_charts;
  // Repository charts added as dependencies, in deploy order.
  SourcedChartDeploymentList dependency_charts;
  // Position in dependency_charts to the relation with the release it replaces.
  std::map<int, UpgradeType> dependency_upgrade_charts;
  std::set<int> nil_charts;         // empty slots
  std::set<int> ignored_charts;     // duplicates of another requested chart
  std::set<int> unresolved_charts;  // cannot be deployed
  std::vector<HelmDeploymentLabel> missing_requires;
  std::vector<std::string> broken_releases;

  // True when nothing is unresolved, missing or broken.
  bool IsResolved() const;
  // Nothing when resolved; else an error with status 422 saying why (missing requirements before
  // broken releases before unresolved charts), the details as internal detail.
  [[nodiscard]] Result<void> ReportUnresolved() const;
};

// The result as one JSON object, the chart tool's answer: "isResolved", "newCharts" (each with
// "chart" as name/version, "requestIndex" and "upgradeType"), "dependencyCharts", the "ignored",
// "unresolved" and "nil" request indexes, "missingRequires" and "brokenReleases".
std::string ResolveClusterDeployResultJSON(const ResolveClusterDeployResult& r);
// A list of charts as a JSON array of name/version texts.
std::string ChartListJSON(const SourcedChartDeploymentList& charts);

// An empty result for a requested list.
ResolveClusterDeployResult NewResolveClusterDeployResult(SourcedChartDeploymentList charts);

// The requested charts left after dropping duplicates: of several versions of one release line the
// highest, and of equal versions the first.
class ClusterDeployUnique {
 public:
  void AddChart(const HelmChartDeployment& chart, int index);
  // True when the chart at `index` is retained.
  bool IsUnique(int index) const;
  // True when a retained chart is a version of the release line of `chart`.
  bool IsDuplicate(const HelmChartDeployment& chart) const;

 private:
  std::map<int, HelmChartDeployment> indexes_;
};

inline ClusterDeployUnique NewClusterDeployUnique() { return ClusterDeployUnique{}; }

}  // namespace zarn::deployment
