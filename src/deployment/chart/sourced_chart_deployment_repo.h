#pragma once

// A chart version of the chart repository. Its archive is downloaded on the first LoadChart and
// kept; every LoadChart loads the kept archive again.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "deployment/chart/helm_repo.h"
#include "deployment/chart/sourced_chart_deployment.h"

namespace zarn::deployment {

class SourcedHelmChartDeploymentRepo : public SourcedChartDeployment {
 public:
  // A chart version of `repo` (for example an entry of its chart_deployments), with the release
  // name and namespace of its deployment; nothing downloaded.
  SourcedHelmChartDeploymentRepo(HelmChartDeployment deployment,
                                 std::shared_ptr<const HelmRepo> repo);

  const std::shared_ptr<helm::Chart>& Chart() const override { return chart_loaded; }
  const HelmChartDeployment& Deployment() const override { return chart_deployment; }
  // Errors: those of HelmRepo::GetRepoChart (the object then still holds no archive) and of
  // LoadArchiveChart, unchanged.
  [[nodiscard]] Result<void> LoadChart() override;
  const std::string& ReleaseName() const override { return rel_name; }
  const std::string& ReleaseNamespace() const override { return rel_namespace; }
  const std::string& RepoURL() const override { return chart_deployment.chart_repo_url; }

  HelmChartDeployment chart_deployment;
  std::string rel_name;
  std::string rel_namespace;
  std::shared_ptr<const HelmRepo> helm_repo;
  std::shared_ptr<helm::Chart> chart_loaded;

 private:
  std::optional<std::string> chart_bytes_;
};

// Looks a chart up in the repository's index: the name and version are trimmed; an empty version
// takes the highest version without a pre-release part, another version the entry of exactly that
// text, else the highest version that satisfies it read as a constraint (a pre-release only
// satisfies a constraint that names one). The internal detail of the errors is `chart: "name"`,
// followed by `; version: "version"` when a version is given. Errors:
//   "chart not found in repository" (404) when the chart, a matching version or a readable
//     constraint is missing;
//   "chart has no downloadable URLs" (404);
//   "failed to make the chart URL absolute" around the URL parser's error;
//   NewChartDeployment's errors unchanged (400).
[[nodiscard]] Result<std::unique_ptr<SourcedHelmChartDeploymentRepo>> NewChartDeploymentRepo(
    std::shared_ptr<const HelmRepo> repo, std::string_view name, std::string_view version);

}  // namespace zarn::deployment
