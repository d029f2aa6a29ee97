/*
 * Builds the service object and runs its one-shot start-up reload on a separate thread. The
 * constructor fills the empty environment hooks, starts that thread and waits until it has set the
 * status to "InProgress". The reload then goes on by itself, and its outcome is stored in
 * initStatus under mux. Callers read the outcome through initStagingAreaStatusToError, which takes
 * mux itself.
 */
#include "deployment/service/helm_api_service.h"

#include "base/log.h"
#include "deployment/cluster/new_helm_cluster.h"
#include "deployment/runtime/new_container_daemon.h"
#include "deployment/settings/env_settings.h"

namespace zarn::deployment {

namespace {

ServiceEnv WithDefaults(ServiceEnv env) {
  if (!env.now) env.now = [] { return std::chrono::system_clock::now(); };
  if (!env.read_cluster) env.read_cluster = [] { return NewHelmCluster(); };
  if (!env.get_key) {
    env.get_key = [](const std::string& url, const std::string& cert, const std::string& key,
                     const std::string& intermediates) {
      return GetKey(url, cert, key, intermediates);
    };
  }
  if (!env.load_repo) env.load_repo = LoadHelmRepoConditional;
  if (!env.new_daemon) env.new_daemon = NewContainerDaemon;
  return env;
}

}  // namespace

// The thread starts in the body, when all members are constructed, because the task uses them.
// env_ is declared ahead of helmRepoNextRefreshTime, so env_.now() already finds the filled-in
// hook.
HelmApiService::HelmApiService(ServiceEnv env)
    : env_(WithDefaults(std::move(env))),
      helmRepoRefreshSeconds(GetHelmRepoRefreshSeconds()),
      helmRepoNextRefreshTime(env_.now()) {
  startup_ = std::thread([this] { StartupTask(); });
  std::unique_lock<std::mutex> lock(started_mu_);
  // The predicate covers a task that signals before this wait begins; the notification alone would
  // be lost.
  started_cv_.wait(lock, [this] { return started_; });
}

HelmApiService::~HelmApiService() {
  if (startup_.joinable()) startup_.join();
}

void HelmApiService::SignalStarted() {
  {
    std::lock_guard<std::mutex> lock(started_mu_);
    started_ = true;
  }
  started_cv_.notify_all();
}

void HelmApiService::StartupTask() {
  {
    std::lock_guard<std::mutex> lock(mux);
    initStatus = {.status = kInitStatusInProgress, .err = {}};
  }
  SignalStarted();
  Error err;
  // Runs without mux, so InitStatus can answer "InProgress" however long the reload takes.
  if (env_.reload) {
    if (auto reloaded = env_.reload(); !reloaded) err = reloaded.error();
  }
  std::lock_guard<std::mutex> lock(mux);
  initStatus = {.status = kInitStatusFinished, .err = err};
}

Error HelmApiService::initStagingAreaStatusToError() {
  helmStagingInitStatus status = InitStatus();
  // The error is tested first because a failed reload also ends as "Finished".
  if (status.err) return Wrap(status.err, "failed to initialize staging area");
  if (status.status == kInitStatusInProgress) {
    return WithStatusTooManyRequests(New("staging area initialization is in progress"));
  }
  return {};
}

helmStagingInitStatus HelmApiService::InitStatus() {
  std::lock_guard<std::mutex> lock(mux);
  return initStatus;
}

Result<ContainerDaemon*> HelmApiService::getContainerDaemon() {
  if (containerDaemon) return containerDaemon.get();
  ZARN_ASSIGN_OR_RETURN(containerDaemon, env_.new_daemon(GetContainerRuntime()));
  return containerDaemon.get();
}

std::optional<RepoKey> HelmApiService::RepoKeyInUse() {
  std::lock_guard<std::mutex> lock(mux);
  return repoKey;
}

std::unique_ptr<HelmApiService> NewHelmApiService(ServiceEnv env) {
  return std::make_unique<HelmApiService>(std::move(env));
}

}  // namespace zarn::deployment
