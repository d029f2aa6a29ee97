/*
 * Parses chart archives and decides whether a chart may be installed. Both the uploaded and the
 * repository charts load through LoadArchiveChart, so no archive becomes a loaded chart without
 * passing checkLoadedChart.
 */
#include "deployment/chart/sourced_chart_deployment.h"

#include "platform/helm/chart/chart_loader.h"
#include "platform/helm/chart/install_checks.h"

namespace zarn::deployment {

Result<std::shared_ptr<helm::Chart>> LoadArchiveChart(std::string_view bytes) {
  auto chart = helm::LoadArchive(bytes);
  if (!chart) return std::unexpected(Wrap(chart.error(), "failed to load the chart archive"));
  ZARN_TRY(checkLoadedChart(**chart));
  return *chart;
}

Result<void> checkLoadedChart(const helm::Chart& chart) {
  auto fail = [&chart](Error err) {
    return std::unexpected(WithStatusBadRequest(WithInternalf(
        std::move(err), "chart: {}/{}", chart.metadata.name, chart.metadata.version)));
  };
  // An empty type counts as an application; a "library" chart, for example, is refused.
  if (!chart.metadata.type.empty() && chart.metadata.type != "application") {
    return fail(New("only application charts are installable"));
  }
  // A chart that lists no dependencies skips the check entirely.
  if (!chart.metadata.dependencies.empty()) {
    if (auto checked = helm::CheckDependencies(chart); !checked) {
      return fail(Wrap(checked.error(), "failed to check chart dependencies"));
    }
  }
  return {};
}

}  // namespace zarn::deployment
