// The repository over HTTP: a unit of its own, so that a program that only reads a local index
// (the chart tool) does not link the HTTP client.

#include <cstdlib>

#include "deployment/chart/helm_repo.h"

namespace zarn::deployment {

Result<std::shared_ptr<const HelmRepo>> NewHelmRepo(helm::HelmRepoPaths settings,
                                                    HelmChartPathOptions options,
                                                    helm::FetchLimits limits) {
  auto repo = std::make_shared<HelmRepo>(std::move(settings), std::move(options), limits);
  repo->fetcher = std::make_shared<helm::RepoClient>(
      helm::RepoEntry{.url = repo->chart_path_options.repo_url,
                      .username = repo->chart_path_options.username,
                      .password = repo->chart_path_options.password},
      limits);
  ZARN_TRY(repo->makeRepoChartDeployments());
  return std::shared_ptr<const HelmRepo>(std::move(repo));
}

Result<std::shared_ptr<const HelmRepo>> NewHelmRepoDefault(HelmChartPathOptions options) {
  return NewHelmRepo(helm::HelmRepoPathsFromEnv([](const char* name) { return std::getenv(name); }),
                     std::move(options));
}

}  // namespace zarn::deployment
