#pragma once

// The resolver commands of zarn-chart, against a repository index file and a cluster given as a
// list of installed chart versions of that index:
//
//   zarn-chart resolve --index INDEX.yaml [--installed CHART/VERSION]... [--skip-dependencies]
//                      [--disable-upgrade] CHART[/VERSION]...
//       resolves the charts (a VERSION may be a constraint; none means the highest release) and
//       prints the result as JSON: {"isResolved", "newCharts" (in deploy order, each
//       {"chart": "name/version", "requestIndex", "upgradeType"}), "dependencyCharts",
//       "ignored", "unresolved", "nil" (request indexes), "missingRequires", "brokenReleases"}
//   zarn-chart upgrades --index INDEX.yaml [--installed CHART/VERSION]...
//       prints the upgrades of the cluster as a JSON list of "name/version"
//
// Nothing is downloaded. The resolver's log lines go to standard error. Exit status as for
// ChartMain: 1 when an installed or requested chart is not in the index, or the resolution
// fails; 2 for a usage error. An unresolved result is a result (exit 0, "isResolved": false).

#include <iosfwd>
#include <string>
#include <vector>

namespace zarn::tools {

int RunResolve(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RunUpgrades(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zarn::tools
