// The cluster and repository queries of the service object.

#include <istream>

#include "base/log.h"
#include "deployment/chart/sourced_chart_deployment_local.h"
#include "deployment/chart/sourced_chart_deployment_repo.h"
#include "deployment/resolve/resolve_cluster_delete.h"
#include "deployment/resolve/resolve_cluster_deploy.h"
#include "deployment/resolve/resolve_cluster_upgrade.h"
#include "deployment/service/helm_api_service.h"
#include "deployment/service/release_delete.h"

namespace zarn::deployment {

namespace {

// The pointers are borrowed and keep the order of the list, which must outlive the result.
std::vector<SourcedChartDeployment*> Raw(const SourcedChartDeploymentList& list) {
  std::vector<SourcedChartDeployment*> out;
  out.reserve(list.size());
  for (const auto& c : list) out.push_back(c.get());
  return out;
}

}  // namespace

Result<HelmCluster> HelmApiService::ReadCluster() {
  auto cluster = env_.read_cluster();
  if (!cluster) return std::unexpected(Wrap(cluster.error(), "failed to get the cluster state"));
  return cluster;
}

Result<HelmGetUpgradesResult> HelmApiService::HelmClusterGetUpgrades(
    const HelmGetUpgradesOptions& /*options*/) {
  // The cluster is read without mux, so a slow read doesn't hold up operations waiting for the
  // lock. The upgrades are resolved against this snapshot, even if the cluster changes before the
  // lock is taken.
  ZARN_ASSIGN_OR_RETURN(HelmCluster cluster, ReadCluster());
  std::lock_guard<std::mutex> lock(mux);
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<const HelmRepo> repo, getHelmRepo());
  ZARN_ASSIGN_OR_RETURN(SourcedChartDeploymentList upgrades, ResolveClusterUpgrade(cluster, repo));
  HelmGetUpgradesResult result;
  for (const auto& chart : upgrades) {
    // Null entries are skipped, so the result can hold fewer charts than the resolver returned.
    if (chart) result.charts.push_back(chart->Deployment());
  }
  return result;
}

Result<std::vector<HelmReleasePtr>> HelmApiService::HelmClusterReleasesGet() {
  ZARN_ASSIGN_OR_RETURN(HelmCluster cluster, ReadCluster());
  std::vector<HelmReleasePtr> releases;
  releases.reserve(cluster.release_deployments.size());
  // The model's map keeps release-name order.
  for (const auto& [name, release] : cluster.release_deployments) releases.push_back(release);
  return releases;
}

Result<std::vector<std::string>> HelmApiService::HelmClusterReleaseDelete(
    const std::string& release_name) {
  ZARN_ASSIGN_OR_RETURN(HelmCluster cluster, ReadCluster());
  // The model is local to this request. The delete updates it as releases go, and it is dropped on
  // return, so the next request reads the cluster afresh.
  return ReleaseDelete(cluster, release_name);
}

Result<std::vector<std::string>> HelmApiService::HelmClusterReleaseDeleteWithDependents(
    const std::string& release_name) {
  ZARN_ASSIGN_OR_RETURN(HelmCluster cluster, ReadCluster());
  return ReleaseDeleteWithDependents(cluster, release_name);
}

// Gives the releases that ResolveClusterDelete picks, the same call that
// ReleaseDeleteWithDependents takes its work list from. For an unchanged cluster, the preview
// therefore matches that delete. Nothing is uninstalled, and the check for broken releases made by
// ReleaseDelete isn't part of it.
Result<std::vector<HelmReleasePtr>> HelmApiService::HelmClusterReleaseDeleteDryRun(
    const std::string& release_name) {
  ZARN_ASSIGN_OR_RETURN(HelmCluster cluster, ReadCluster());
  auto it = cluster.release_deployments.find(release_name);
  if (it == cluster.release_deployments.end()) {
    return std::unexpected(
        WithStatusNotFound(WithInternal(New("helm release not found"), release_name)));
  }
  return ResolveClusterDelete(cluster, it->second);
}

Result<std::vector<ContainerImageDaemon>> HelmApiService::HelmContainerDaemonImagesGet() {
  // Must stay ahead of the lock: the status check takes mux itself, and locking it twice on one
  // thread would deadlock.
  if (Error err = initStagingAreaStatusToError()) return std::unexpected(err);
  std::lock_guard<std::mutex> lock(mux);
  ZARN_ASSIGN_OR_RETURN(ContainerDaemon * daemon, getContainerDaemon());
  return daemon->GetImages();
}

Result<HelmChartDeployment> HelmApiService::HelmRepoChartGetDeployment(
    const std::string& chart_name) {
  // The empty version leaves the choice to NewChartDeploymentRepo, just as a form entry without a
  // "/" does.
  return HelmRepoChartGetDeploymentVersion(chart_name, "");
}

Result<HelmChartDeployment> HelmApiService::HelmRepoChartGetDeploymentVersion(
    const std::string& chart_name, const std::string& chart_version) {
  std::lock_guard<std::mutex> lock(mux);
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<const HelmRepo> repo, getHelmRepo());
  ZARN_ASSIGN_OR_RETURN(auto chart, NewChartDeploymentRepo(repo, chart_name, chart_version));
  return chart->Deployment();
}

// Collects the uploaded charts and then the named ones in one request list, resolves that list
// against the empty cluster, and renders the images of the resolved and the dependency charts
// separately. The first chart that can't be opened, loaded or found ends the whole query with an
// error; no partial answer is returned.
Result<HelmGetDeploymentResult> HelmApiService::HelmRepoChartsGetDeployment(
    const HelmGetDeploymentRequestForm& form) {
  // The answer is for an empty system: the releases of the real cluster play no part.
  HelmCluster cluster;
  // Held to the end, so other users of mux wait through the chart loading, resolving and rendering
  // too.
  std::lock_guard<std::mutex> lock(mux);
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<const HelmRepo> repo, getHelmRepo());

  SourcedChartDeploymentList request;
  for (const http::FileHeader* file : form.local_charts) {
    auto in = file->Open();
    if (!in) {
      return std::unexpected(
          WithInternal(Wrap(in.error(), "failed to open a form file"), file->filename()));
    }
    auto chart = NewChartDeploymentLocal(**in);
    if (!chart) {
      return std::unexpected(
          WithInternal(Wrap(chart.error(), "failed to load a form file chart"), file->filename()));
    }
    const HelmChartDeployment& d = (*chart)->Deployment();
    // Logged before the move below, which leaves the chart pointer empty.
    log::Printf("Get-Deployment for local-chart {} ({}:{})", file->filename(), d.chart_name,
                d.chart_version);
    request.push_back(std::move(*chart));
  }
  for (const std::string& spec : form.charts) {
    auto [name, version] = SplitChartSpec(spec);
    ZARN_ASSIGN_OR_RETURN(auto chart, NewChartDeploymentRepo(repo, name, version));
    const HelmChartDeployment& d = chart->Deployment();
    log::Printf("Get-Deployment for chart {} ({}:{})", spec, d.chart_name, d.chart_version);
    request.push_back(std::move(chart));
  }
  log::Printf("Get-Deployment: Options: errorNotResolved: {}", form.options.error_not_resolved);

  ZARN_ASSIGN_OR_RETURN(ResolveClusterDeployResult resolved,
                        ResolveClusterDeploy(cluster, repo, {}, request));
  // Without this option an unresolved request is still a successful answer: is_resolved is false,
  // and missing_requires and broken_releases carry the reasons.
  if (form.options.error_not_resolved) ZARN_TRY(resolved.ReportUnresolved());

  SourcedChartDeploymentList requested;
  // The resolver answers with positions in request, so that list must keep its order after the
  // resolve. For a request of a, b, c and the indexes 2, 0, the list becomes c, a. at() throws on
  // an index out of range instead of reading past the end.
  for (int index : resolved.resolved_charts) requested.push_back(request.at(index));
  auto charts = RenderChartImages(Raw(requested));
  if (!charts) {
    return std::unexpected(
        Wrap(charts.error(), "failed to get the container images for the requested charts"));
  }
  // Raw borrows from resolved, which therefore has to stay alive and unchanged during the
  // rendering.
  auto dependencies = RenderChartImages(Raw(resolved.dependency_charts));
  if (!dependencies) {
    return std::unexpected(
        Wrap(dependencies.error(), "failed to get the container images for the dependency charts"));
  }
  return HelmGetDeploymentResult{.is_resolved = resolved.IsResolved(),
                                 .charts = std::move(*charts),
                                 .dependency_charts = std::move(*dependencies),
                                 .missing_requires = resolved.missing_requires,
                                 .broken_releases = resolved.broken_releases};
}

// Traced: "web" gives "web" and an empty version; "web/1.2.0/x" leaves "1.2.0/x" after the first
// slash, cut to "1.2.0" at the second. When there is no second slash, find returns npos and substr
// keeps the whole rest. The parts are copies, so they don't depend on the memory behind spec.
std::pair<std::string, std::string> SplitChartSpec(std::string_view spec) {
  size_t slash = spec.find('/');
  if (slash == std::string_view::npos) return {std::string(spec), ""};
  std::string_view rest = spec.substr(slash + 1);
  return {std::string(spec.substr(0, slash)), std::string(rest.substr(0, rest.find('/')))};
}

}  // namespace zarn::deployment
