#pragma once

// The service's view of the chart repository: its index, one HelmChartDeployment per downloadable
// chart version with valid deployment metadata, and the maps from label names to the chart
// versions that require or provide them.
//
// A HelmRepo is built in one go (NewHelmRepoDefault) and only read afterwards, so it is shared as
// std::shared_ptr<const HelmRepo> between the service and the charts sourced from it; it never
// reloads itself (the service builds a new one when its refresh interval has passed). The
// deployments live as long as the HelmRepo; the maps point into them.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "deployment/chart/chart_deployment.h"
#include "platform/helm/repo/repo_client.h"
#include "platform/helm/repo/repo_index.h"

namespace zarn::deployment {

// How the repository is reached: base URL, and user and key for HTTP basic authentication.
struct HelmChartPathOptions {
  std::string repo_url;
  std::string username;
  std::string password;
};

// One requirement or provision of a chart version of the repository.
struct DeploymentLabelToChart {
  HelmDeploymentLabel deployment_label;
  const HelmChartDeployment* chart_deployment;  // an entry of HelmRepo::chart_deployments
};

// Label name to every requirement (or provision) of that name, in the order of chart_deployments
// and, within one chart version, of its labels.
using DeploymentLabelToChartMap = std::map<std::string, std::vector<DeploymentLabelToChart>>;

class HelmRepo {
 public:
  HelmRepo(helm::HelmRepoPaths settings, HelmChartPathOptions options,
           helm::FetchLimits limits = {})
      : settings(std::move(settings)), chart_path_options(std::move(options)), limits(limits) {}
  HelmRepo(const HelmRepo&) = delete;
  HelmRepo& operator=(const HelmRepo&) = delete;

  // The index, downloaded into the cache under a fresh random name and loaded on the first call,
  // then kept. Errors: "failed to download the repository index" around the client's error
  // (also when the cache file cannot be written), "failed to load the repository index" around
  // the loader's.
  [[nodiscard]] Result<const helm::IndexFile*> getRepoIndex();

  // Fills chart_deployments and both maps from the index. Versions without a download URL, with a
  // URL that does not parse or with invalid metadata are left out silently. Errors: only those of
  // getRepoIndex.
  [[nodiscard]] Result<void> makeRepoChartDeployments();

  // The bytes of a chart version's archive, downloaded from its chart_repo_url into the repository
  // cache (where the file stays). Errors: "failed to create the cache directory for downloading
  // charts", "trying to download a chart with no repo URL set", "failed to download a chart",
  // "failed to get the absolute path to the cached chart", "failed to open the downloaded chart
  // file", "failed to read the chart archive", each around its cause where there is one.
  [[nodiscard]] Result<std::string> GetRepoChart(const HelmChartDeployment& d) const;

  helm::HelmRepoPaths settings;
  HelmChartPathOptions chart_path_options;
  helm::FetchLimits limits;
  // What downloads the index and the charts: NewHelmRepo sets the HTTP client. A HelmRepo made
  // from an index already in repo_index may go without; its downloads then fail.
  std::shared_ptr<const helm::RepoFetcher> fetcher;
  std::optional<helm::IndexFile> repo_index;
  // Validators of the index a previous load saw: when set, the download is conditional and an
  // unchanged index fails the load with ErrIndexNotModified.
  helm::FetchValidators if_changed;
  // What the server said identifies the index this object loaded.
  helm::FetchValidators index_validators;
  std::vector<HelmChartDeployment> chart_deployments;
  DeploymentLabelToChartMap requires_map;
  DeploymentLabelToChartMap provides_map;
};

// The error of a conditional index load whose index has not changed.
const Error& ErrIndexNotModified();

// Builds a loaded HelmRepo with the Helm paths of the process environment (HELM_REPOSITORY_CACHE
// and its companions). Errors: those of makeRepoChartDeployments; there is no partial object.
[[nodiscard]] Result<std::shared_ptr<const HelmRepo>> NewHelmRepoDefault(
    HelmChartPathOptions options);
// The same with given paths and transfer limits.
[[nodiscard]] Result<std::shared_ptr<const HelmRepo>> NewHelmRepo(helm::HelmRepoPaths settings,
                                                                  HelmChartPathOptions options,
                                                                  helm::FetchLimits limits = {});

// A fresh load of the repository at `options` with the environment's Helm paths, made
// conditional on the index that `previous` (may be null) loaded when it was loaded from the same
// place: an unchanged index answers `previous` itself, downloading and parsing nothing.
[[nodiscard]] Result<std::shared_ptr<const HelmRepo>> LoadHelmRepoConditional(
    const HelmChartPathOptions& options, const std::shared_ptr<const HelmRepo>& previous);

// The requires map and the provides map of a list of deployments; the entries point into `list`.
std::pair<DeploymentLabelToChartMap, DeploymentLabelToChartMap> makeRepoChartDeploymentsMaps(
    const std::vector<HelmChartDeployment>& list);
void addToChartDeploymentMap(DeploymentLabelToChartMap& map, const HelmDeploymentLabel& label,
                             const HelmChartDeployment* chart);

}  // namespace zarn::deployment
