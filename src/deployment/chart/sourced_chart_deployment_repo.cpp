#include "deployment/chart/sourced_chart_deployment_repo.h"

#include <fmt/format.h>

#include "platform/golang/quote.h"
#include "platform/golang/strings.h"

namespace zarn::deployment {

SourcedHelmChartDeploymentRepo::SourcedHelmChartDeploymentRepo(
    HelmChartDeployment deployment, std::shared_ptr<const deployment::HelmRepo> repo)
    : ChartDeployment(std::move(deployment)),
      RelName(GetReleaseName(ChartDeployment)),
      RelNamespace(GetReleaseNamespace(ChartDeployment)),
      HelmRepo(std::move(repo)) {}

Result<void> SourcedHelmChartDeploymentRepo::LoadChart() {
  if (!chartBytes) {
    ZARN_ASSIGN_OR_RETURN(chartBytes, HelmRepo->GetRepoChart(ChartDeployment));
  }
  auto chart = LoadArchiveChart(*chartBytes);
  if (!chart) return std::unexpected(chart.error());
  ChartLoaded = std::move(*chart);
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

  if (!repo->RepoIndex) return not_found("chart not found in repository");
  auto found = repo->RepoIndex->Get(name, version);
  if (!found) return not_found("chart not found in repository");
  const helm::ChartVersion& v = **found;
  if (v.urls.empty()) return not_found("chart has no downloadable URLs");
  auto url = helm::ResolveReferenceURL(repo->ChartPathOptions.RepoURL, v.urls.front());
  if (!url) {
    return std::unexpected(
        WithInternal(Wrap(url.error(), "failed to make the chart URL absolute"), details));
  }
  ZARN_ASSIGN_OR_RETURN(
      HelmChartDeployment d,
      NewChartDeployment({.name = v.name, .version = v.version, .description = v.description},
                         *url));
  return std::make_unique<SourcedHelmChartDeploymentRepo>(std::move(d), std::move(repo));
}

}  // namespace zarn::deployment
