/*
 * Finds a chart version in a loaded repository index and loads its archive on demand.
 * NewChartDeploymentRepo does the lookup without downloading; LoadChart fetches the bytes once
 * through the shared HelmRepo and parses them on each call.
 */
#include "deployment/chart/sourced_chart_deployment_repo.h"

#include <fmt/format.h>

#include "platform/golang/quote.h"
#include "platform/golang/strings.h"

namespace zarn::deployment {

// Members are initialized in the order they are declared, so chart_deployment is ready when the
// names are derived from it. The parameter has been moved from by then and must not be read.
SourcedHelmChartDeploymentRepo::SourcedHelmChartDeploymentRepo(HelmChartDeployment deployment,
                                                               std::shared_ptr<const HelmRepo> repo)
    : chart_deployment(std::move(deployment)),
      rel_name(GetReleaseName(chart_deployment)),
      rel_namespace(GetReleaseNamespace(chart_deployment)),
      helm_repo(std::move(repo)) {}

Result<void> SourcedHelmChartDeploymentRepo::LoadChart() {
  // Bytes are kept even if parsing them fails, so a retry parses the same archive and does not
  // download it again.
  if (!chart_bytes_) {
    ZARN_ASSIGN_OR_RETURN(chart_bytes_, helm_repo->GetRepoChart(chart_deployment));
  }
  auto chart = LoadArchiveChart(*chart_bytes_);
  if (!chart) return std::unexpected(chart.error());
  chart_loaded = std::move(*chart);
  return {};
}

Result<std::unique_ptr<SourcedHelmChartDeploymentRepo>> NewChartDeploymentRepo(
    std::shared_ptr<const HelmRepo> repo, std::string_view name, std::string_view version) {
  name = golang::TrimSpace(name);
  version = golang::TrimSpace(version);
  std::string details = fmt::format("chart: {}", golang::Quote(name));
  if (!version.empty()) details = fmt::format("{}; version: {}", details, golang::Quote(version));
  auto not_found = [&details](std::string message) {
    return std::unexpected(WithStatusNotFound(WithInternal(New(std::move(message)), details)));
  };

  if (!repo->repo_index) return not_found("chart not found in repository");
  auto found = repo->repo_index->Get(name, version);
  if (!found) return not_found("chart not found in repository");
  const helm::ChartVersion& v = **found;
  if (v.urls.empty()) return not_found("chart has no downloadable URLs");
  // Resolved from the same first URL as in makeRepoChartDeployments, but here a bad URL or invalid
  // metadata is reported, not skipped.
  auto url = helm::ResolveReferenceURL(repo->chart_path_options.repo_url, v.urls.front());
  if (!url) {
    return std::unexpected(
        WithInternal(Wrap(url.error(), "failed to make the chart URL absolute"), details));
  }
  ZARN_ASSIGN_OR_RETURN(
      HelmChartDeployment d,
      NewChartDeployment({.name = v.name, .version = v.version, .description = v.description},
                         *url));
  // repo is given away only now, after the last use of its index and options.
  return std::make_unique<SourcedHelmChartDeploymentRepo>(std::move(d), std::move(repo));
}

}  // namespace zarn::deployment
