// The repository over HTTP: a unit of its own, so that a program that only reads a local index
// (the chart tool) does not link the HTTP client.

#include <cstdlib>

#include "deployment/chart/helm_repo.h"

namespace zarn::deployment {

// The repository is writable only inside this function: the fetcher is set, the index loaded and
// the lists filled before it is handed out as const.
Result<std::shared_ptr<const HelmRepo>> NewHelmRepo(helm::HelmRepoPaths settings,
                                                    HelmChartPathOptions options,
                                                    helm::FetchLimits limits) {
  auto repo = std::make_shared<HelmRepo>(std::move(settings), std::move(options), limits);
  repo->fetcher = std::make_shared<helm::RepoClient>(
      helm::RepoEntry{.url = repo->chart_path_options.repo_url,
                      .username = repo->chart_path_options.username,
                      .password = repo->chart_path_options.password},
      limits);
  // Needs the fetcher set above, as getRepoIndex fails without one. On an error the half-filled
  // object is dropped.
  ZARN_TRY(repo->makeRepoChartDeployments());
  return std::shared_ptr<const HelmRepo>(std::move(repo));
}

Result<std::shared_ptr<const HelmRepo>> NewHelmRepoDefault(HelmChartPathOptions options) {
  return NewHelmRepo(helm::HelmRepoPathsFromEnv([](const char* name) { return std::getenv(name); }),
                     std::move(options));
}

Result<std::shared_ptr<const HelmRepo>> LoadHelmRepoConditional(
    const HelmChartPathOptions& options, const std::shared_ptr<const HelmRepo>& previous) {
  auto repo = std::make_shared<HelmRepo>(
      helm::HelmRepoPathsFromEnv([](const char* name) { return std::getenv(name); }), options);
  repo->fetcher = std::make_shared<helm::RepoClient>(helm::RepoEntry{
      .url = options.repo_url, .username = options.username, .password = options.password});
  const HelmChartPathOptions* was = previous ? &previous->chart_path_options : nullptr;
  // The old validators are used only if URL, user and password all match. With any difference
  // if_changed stays empty and the index is downloaded in full.
  if (was != nullptr && was->repo_url == options.repo_url && was->username == options.username &&
      was->password == options.password) {
    repo->if_changed = previous->index_validators;
  }
  auto made = repo->makeRepoChartDeployments();
  if (!made) {
    // The caller gets the same shared object back, so pointers into its chart_deployments stay
    // valid, and the new, unfilled repository is dropped. Other errors do not fall back to the
    // previous one.
    if (made.error().Is(ErrIndexNotModified())) return previous;
    return std::unexpected(made.error());
  }
  return std::shared_ptr<const HelmRepo>(std::move(repo));
}

}  // namespace zarn::deployment
