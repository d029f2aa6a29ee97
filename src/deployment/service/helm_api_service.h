#pragma once

// The service object behind the Helm controller. It owns the state that outlives a request: the
// repository credentials and the cached repository index, the container-runtime backend, the
// staging area, the deploy status and display messages, the staging persistence, and the status
// of the start-up reload. Every operation that touches that state serialises on `mux`; which
// operations check the start-up status and which take the lock, and for how long, is written at
// each operation below.
//
// Lock discipline: `mux` is not re-entrant. Functions marked "requires mux held" never take it;
// everything else that touches a guarded field takes it through a scope guard.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "deployment/access/gatekeeper_client.h"
#include "deployment/chart/chart_deployment.h"
#include "deployment/chart/helm_repo.h"
#include "deployment/cluster/chart_deployment_images.h"
#include "deployment/cluster/helm_cluster.h"
#include "deployment/runtime/container_daemon.h"
#include "platform/http/request.h"

namespace zarn::deployment {

// The JSON body of the upgrades query. `null` carries no meaning (JSON key "null", left out when
// false).
struct HelmGetUpgradesOptions {
  bool null = false;
};

// JSON: {"charts": [...]}, the key left out when there are none.
struct HelmGetUpgradesResult {
  std::vector<HelmChartDeployment> charts;
};
void WriteJSON(json::Writer& w, const HelmGetUpgradesResult& r);

// JSON key "errorNotResolved", left out when false.
struct HelmGetDeploymentOptions {
  bool error_not_resolved = false;
};

// The multipart form of the get-deployment query.
struct HelmGetDeploymentRequestForm {
  std::vector<const http::FileHeader*> local_charts;  // "localCharts", in the order sent
  std::vector<std::string> charts;                    // "charts": name or name/version
  HelmGetDeploymentOptions options;                   // "options", JSON
};

// Every key always written; the chart lists are never null.
struct HelmGetDeploymentResult {
  bool is_resolved = false;
  std::vector<HelmChartDeploymentImages> charts;
  std::vector<HelmChartDeploymentImages> dependency_charts;
  std::vector<HelmDeploymentLabel> missing_requires;
  std::vector<std::string> broken_releases;
};
void WriteJSON(json::Writer& w, const HelmGetDeploymentResult& r);

// "InProgress", "Finished", or "" before the start-up task has run and after a clear.
using helmStagingInitStatusEnum = std::string;
inline constexpr char kInitStatusInProgress[] = "InProgress";
inline constexpr char kInitStatusFinished[] = "Finished";

struct helmStagingInitStatus {
  helmStagingInitStatusEnum status;
  Error err;  // null unless the reload failed
};

// What the service reaches outside itself, so that tests can put fakes in its place. Each member
// left empty means the real thing.
struct ServiceEnv {
  // The wall clock, for credential expiry and index refresh.
  std::function<std::chrono::system_clock::time_point()> now;
  // The cluster model of the releases deployed now.
  std::function<Result<HelmCluster>()> read_cluster;
  // The gatekeeper exchange.
  std::function<Result<RepoKey>(const std::string& url, const std::string& cert_pem,
                                const std::string& key_pem, const std::string& intermediates_pem)>
      get_key;
  // A repository index loaded with the given access; `previous` (may be null) is the index in
  // use, whose validators make the download conditional. Answers `previous` itself when the
  // server says it has not changed.
  std::function<Result<std::shared_ptr<const HelmRepo>>(
      const HelmChartPathOptions& options, const std::shared_ptr<const HelmRepo>& previous)>
      load_repo;
  // The reload of the persisted staging area, run by the start-up task while the start-up is
  // "InProgress"; its error becomes the start-up's. Empty: nothing to reload.
  std::function<Result<void>()> reload;
  // The container-runtime backend of a runtime name.
  std::function<Result<std::unique_ptr<ContainerDaemon>>(const std::string& runtime)> new_daemon;
};

class HelmApiService {
 public:
  // Use NewHelmApiService.
  explicit HelmApiService(ServiceEnv env);
  // Waits for the start-up task: no thread outlives the object.
  ~HelmApiService();
  HelmApiService(const HelmApiService&) = delete;
  HelmApiService& operator=(const HelmApiService&) = delete;

  // ---- Cluster and repository queries ----

  // Reads the cluster before taking the lock, then holds it for the repository and the
  // resolution. Errors: "failed to get the cluster state"; getHelmRepo's and the resolver's
  // unchanged.
  [[nodiscard]] Result<HelmGetUpgradesResult> HelmClusterGetUpgrades(
      const HelmGetUpgradesOptions& options);
  // No lock. Every release of the cluster, by release name. Error: "failed to get the cluster
  // state".
  [[nodiscard]] Result<std::vector<HelmReleasePtr>> HelmClusterReleasesGet();
  // No lock. The three deletes: "failed to get the cluster state", and the delete's own errors
  // ("helm release not found" 404, "delete breaks existing helm releases" 422, ...).
  [[nodiscard]] Result<std::vector<std::string>> HelmClusterReleaseDelete(
      const std::string& release_name);
  [[nodiscard]] Result<std::vector<HelmReleasePtr>> HelmClusterReleaseDeleteDryRun(
      const std::string& release_name);
  [[nodiscard]] Result<std::vector<std::string>> HelmClusterReleaseDeleteWithDependents(
      const std::string& release_name);
  // Checks the start-up status, then holds the lock while it asks the runtime.
  [[nodiscard]] Result<std::vector<ContainerImageDaemon>> HelmContainerDaemonImagesGet();
  // Hold the lock for the whole query. Errors: getHelmRepo's, "chart not found in repository"
  // (404) and the chart source's others.
  [[nodiscard]] Result<HelmChartDeployment> HelmRepoChartGetDeployment(
      const std::string& chart_name);
  [[nodiscard]] Result<HelmChartDeployment> HelmRepoChartGetDeploymentVersion(
      const std::string& chart_name, const std::string& chart_version);
  // What the charts of the form need on an empty system, with their images. Holds the lock.
  [[nodiscard]] Result<HelmGetDeploymentResult> HelmRepoChartsGetDeployment(
      const HelmGetDeploymentRequestForm& form);

  // ---- Service state ----

  // Null when staging operations may go on; else "failed to initialize staging area" around the
  // reload's error, or "staging area initialization is in progress" (429). Takes the lock
  // briefly: call it before taking the lock.
  Error initStagingAreaStatusToError();

  // The start-up status now (a copy taken under the lock).
  helmStagingInitStatus InitStatus();

  // requires mux held. The container-runtime backend, made on first use from the runtime setting
  // (read again on every try until one is made). Errors: "unknown container runtime" (internal
  // detail: the name) and the backend's own.
  [[nodiscard]] Result<ContainerDaemon*> getContainerDaemon();

  // requires mux held. The repository index for this operation: credentials made or renewed and
  // the index reloaded when due. Errors: "no helm chart repo defined", "error reading the online
  // certificate file" (and the certificate-key and intermediaries files), "failed to get a new repo
  // key", "no gatekeeper or artifactory URL defined", "failed to parse the repo URL", "failed to
  // get the repo state"; a failure keeps the stored credentials and index as they were.
  [[nodiscard]] Result<std::shared_ptr<const HelmRepo>> getHelmRepo();

  // The credentials in use (a copy taken under the lock), for the deploy's registry access.
  std::optional<RepoKey> RepoKeyInUse();

  std::mutex mux;

 private:
  // The cluster model of the deployed releases. Error: "failed to get the cluster state".
  [[nodiscard]] Result<HelmCluster> ReadCluster();
  // The start-up task: marks the status "InProgress", signals the constructor, reloads.
  void StartupTask();
  void SignalStarted();

  ServiceEnv env_;

  // Guarded by mux.
  std::optional<RepoKey> repoKey;
  std::optional<std::chrono::system_clock::time_point> repoKeyExpiration;
  std::unique_ptr<ContainerDaemon> containerDaemon;
  std::shared_ptr<const HelmRepo> helmRepo;
  std::chrono::seconds helmRepoRefreshSeconds;  // read once at construction
  std::chrono::system_clock::time_point helmRepoNextRefreshTime;
  helmStagingInitStatus initStatus;

  // The one-shot rendezvous of the constructor with the start-up task.
  std::mutex started_mu_;
  std::condition_variable started_cv_;
  bool started_ = false;  // guarded by started_mu_
  std::thread startup_;
};

// A chart specification "name" or "name/version": the parts before the first and second "/";
// anything after a second "/" is ignored.
std::pair<std::string, std::string> SplitChartSpec(std::string_view spec);

void WriteJSON(json::Writer& w, const HelmReleasePtr& r);
void WriteJSON(json::Writer& w, const ContainerImageDaemon& image);

// Creates the service object with the real environment and returns once the start-up task has
// marked the start-up "InProgress".
std::unique_ptr<HelmApiService> NewHelmApiService(ServiceEnv env = {});

}  // namespace zarn::deployment
