#pragma once

// A chart that is to be deployed: its deployment metadata, where its archive comes from (the chart
// repository or an upload), its release name and namespace. Staging, queries, the resolver and the
// deploy pipeline all work on lists of these; a list may hold empty slots (nullptr) where a chart
// was taken out, so that the others keep their positions.
//
// The objects hold no lock: they are used under the service lock or by the single deploy task.
// LoadChart changes the object.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "deployment/chart/chart_deployment.h"
#include "platform/helm/chart/chart.h"

namespace zarn::deployment {

class SourcedChartDeployment {
 public:
  virtual ~SourcedChartDeployment() = default;

  // The chart of the last successful LoadChart; nullptr before. Not to be used after a failed
  // LoadChart.
  virtual const std::shared_ptr<helm::Chart>& Chart() const = 0;
  virtual const HelmChartDeployment& Deployment() const = 0;
  // Loads the chart archive (a repository chart downloads it on the first call only) and checks
  // the chart with checkLoadedChart.
  [[nodiscard]] virtual Result<void> LoadChart() = 0;
  virtual const std::string& ReleaseName() const = 0;
  virtual const std::string& ReleaseNamespace() const = 0;
  // chart_repo_url of the deployment: empty for uploaded charts, which is how callers tell them
  // from repository charts.
  virtual const std::string& RepoURL() const = 0;
};

// Loads a chart from the bytes of a chart archive (.tgz) and checks it. Errors: "failed to load
// the chart archive" around the loader's error, and those of checkLoadedChart (a chart that
// fails its check is not returned).
[[nodiscard]] Result<std::shared_ptr<helm::Chart>> LoadArchiveChart(std::string_view bytes);

// The checks a chart passes before it is accepted, each with status 400 and "chart: name/version"
// as internal detail: "only application charts are installable" for another type, and "failed
// to check chart dependencies" around the loader's text when a dependency listed in the metadata
// is not among the chart's sub-charts.
[[nodiscard]] Result<void> checkLoadedChart(const helm::Chart& chart);

}  // namespace zarn::deployment
