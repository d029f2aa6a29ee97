/*
 * Builds a deployable chart from an uploaded archive held in memory. NewChartDeploymentLocal reads
 * the stream, loads the chart, then derives deployment, release name and namespace from its
 * metadata, in that order.
 */
#include "deployment/chart/sourced_chart_deployment_local.h"

#include <cerrno>

#include "base/file.h"

namespace zarn::deployment {

Result<void> SourcedHelmChartDeploymentLocal::LoadChart() {
  // On failure chart_loaded keeps the chart of an earlier load.
  auto chart = LoadArchiveChart(chart_bytes_);
  if (!chart) return std::unexpected(chart.error());
  chart_loaded = std::move(*chart);
  return {};
}

Result<std::unique_ptr<SourcedHelmChartDeploymentLocal>> NewChartDeploymentLocal(std::istream& in) {
  // Cleared so that a read error does not report a stale errno.
  errno = 0;
  std::string bytes;
  char buffer[64 * 1024];
  // The last, short block fails the read but still has a count. For 70,000 bytes the reads give
  // 65,536, then 4,464, then 0, which ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<size_t>(in.gcount()));
  }
  // Reaching the end also sets the fail bit, so only bad() tells a real read error.
  if (in.bad()) {
    return std::unexpected(
        Wrap(Errorf("read: {}", errno != 0 ? base::ErrnoText(errno) : "I/O error"),
             "failed to read a chart archive"));
  }
  auto local = std::make_unique<SourcedHelmChartDeploymentLocal>(std::move(bytes));
  ZARN_TRY(local->LoadChart());
  const helm::Metadata& m = local->chart_loaded->metadata;
  auto d =
      NewChartDeployment({.name = m.name, .version = m.version, .description = m.description}, "");
  if (!d) {
    return std::unexpected(WithInternalf(Wrap(d.error(), "failed to load a chart metadata"),
                                         "chart: {}/{}", m.name, m.version));
  }
  local->chart_deployment = std::move(*d);
  local->rel_name = GetReleaseName(local->chart_deployment);
  local->rel_namespace = GetReleaseNamespace(local->chart_deployment);
  return local;
}

}  // namespace zarn::deployment
