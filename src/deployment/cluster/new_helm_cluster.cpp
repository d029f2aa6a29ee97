#include "deployment/cluster/new_helm_cluster.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "deployment/cluster/cluster_action_config.h"
#include "platform/helm/storage/release.h"
#include "platform/helm/storage/storage.h"
#include "platform/kube/client.h"

namespace zarn::deployment {

namespace {

// Helm's list asks the API server for its version before it reads any record.
Result<void> CheckReachable(kube::Client& client) {
  auto version = client.rest().Call(kube::HttpRequest{.path = "/version"});
  if (!version)
    return std::unexpected(PlainWrap(version.error(), "Kubernetes cluster unreachable"));
  return {};
}

// The model holds what runs now: the deployed records first, then the newest of them per release
// (namespace and name), sorted by release name. So a release whose newest revision failed or is
// still pending keeps its deployed revision in the model, where `helm list` would hide it.
std::vector<helm::Release> LatestPerRelease(std::vector<helm::Release> deployed) {
  std::map<std::pair<std::string, std::string>, helm::Release> latest;
  for (helm::Release& release : deployed) {
    auto key = std::make_pair(release.namespace_name, release.name);
    auto it = latest.find(key);
    if (it == latest.end()) {
      latest.emplace(std::move(key), std::move(release));
    } else if (release.version > it->second.version) {
      it->second = std::move(release);
    }
  }
  std::vector<helm::Release> result;
  result.reserve(latest.size());
  for (auto& [key, release] : latest) result.push_back(std::move(release));
  std::stable_sort(result.begin(), result.end(),
                   [](const helm::Release& a, const helm::Release& b) { return a.name < b.name; });
  return result;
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
  ZARN_ASSIGN_OR_RETURN(ClusterActionConfig config, MakeActionConfig("", nullptr));

  if (config.kube_client != nullptr) ZARN_TRY(CheckReachable(*config.kube_client));
  ZARN_ASSIGN_OR_RETURN(std::vector<helm::Release> deployed, config.releases->ListDeployed());
  for (const helm::Release& release : LatestPerRelease(std::move(deployed))) {
    ZARN_ASSIGN_OR_RETURN(HelmReleasePtr added, NewDeployedHelmRelease(release));
    cluster.UpdateReleaseDeployed(std::move(added));
  }

  auto client = config.KubernetesClientSet();
  if (!client) {
    return std::unexpected(Wrap(client.error(), "failed to get the kubernetes client object"));
  }
  cluster.k8s_client_set = *client;
  return cluster;
}

}  // namespace zarn::deployment
