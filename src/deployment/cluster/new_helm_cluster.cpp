#include "deployment/cluster/new_helm_cluster.h"

#include <memory>
#include <vector>

#include "deployment/cluster/action_config.h"
#include "platform/helm/release.h"
#include "platform/helm/release_list.h"
#include "platform/helm/storage.h"
#include "platform/kube/client.h"

namespace zarn::deployment {

namespace {

// Helm's list asks the API server for its version before it reads any record.
Result<void> checkReachable(kube::Client& client) {
  auto version = client.rest().Call(kube::HttpRequest{.path = "/version"});
  if (!version)
    return std::unexpected(PlainWrap(version.error(), "Kubernetes cluster unreachable"));
  return {};
}

}  // namespace

Result<HelmReleasePtr> NewDeployedHelmRelease(const helm::Release& release) {
  ChartMetadataFields fields;
  if (release.chart != nullptr) {
    fields.name = release.chart->metadata.name;
    fields.version = release.chart->metadata.version;
    fields.description = release.chart->metadata.description;
  }
  ZARN_ASSIGN_OR_RETURN(HelmChartDeployment chart_deployment, NewChartDeployment(fields, ""));
  return std::make_shared<const HelmRelease>(
      HelmRelease{std::move(chart_deployment), release.name, release.namespace_name});
}

Result<HelmCluster> NewHelmCluster() {
  HelmCluster cluster;
  ZARN_ASSIGN_OR_RETURN(ActionConfig config, MakeActionConfig("", nullptr));

  if (config.KubeClient != nullptr) ZARN_TRY(checkReachable(*config.KubeClient));
  helm::ReleaseListOptions options;
  options.state_mask = helm::kListDeployed;
  ZARN_ASSIGN_OR_RETURN(std::vector<helm::Release> releases,
                        helm::ListReleases(*config.Releases, options));
  for (const helm::Release& release : releases) {
    ZARN_ASSIGN_OR_RETURN(HelmReleasePtr added, NewDeployedHelmRelease(release));
    cluster.UpdateReleaseDeployed(std::move(added));
  }

  auto client = config.KubernetesClientSet();
  if (!client) {
    return std::unexpected(Wrap(client.error(), "failed to get the kubernetes client object"));
  }
  cluster.K8SClientSet = *client;
  return cluster;
}

}  // namespace zarn::deployment
