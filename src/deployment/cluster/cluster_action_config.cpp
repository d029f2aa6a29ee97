/*
 * Builds the context that Helm actions run in: a Kubernetes client from the environment's
 * kubeconfig settings, release storage on top of that client, and a log function. MakeActionConfig
 * adds the namespace to any loading error, and Actions lends the finished parts to Helm as raw
 * pointers.
 */
#include "deployment/cluster/cluster_action_config.h"

#include <cstdlib>
#include <utility>

#include "base/log.h"
#include "platform/helm/action/action.h"
#include "platform/helm/storage/storage.h"
#include "platform/helm/storage/storage_driver.h"
#include "platform/kube/client.h"
#include "platform/kube/kubeconfig.h"

namespace zarn::deployment {

namespace {

// Unset and empty variables look the same to callers; the null test is needed because a
// std::string must not be built from a null pointer.
std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

void debug(std::string_view line) { log::Print(line); }

Result<ClusterActionConfig> LoadActionConfig(const std::string& namespace_name,
                                             ActionLog action_log) {
  kube::LoadOptions options;
  options.explicit_path = Getenv("KUBECONFIG");
  options.context = Getenv("HELM_KUBECONTEXT");
  options.namespace_override = namespace_name;
  ZARN_ASSIGN_OR_RETURN(kube::RestConfig rest, kube::LoadRestConfig(options));

  ClusterActionConfig config;
  config.namespace_name = namespace_name;
  config.kube_client = std::shared_ptr<kube::Client>(kube::Client::FromConfig(rest));
  // The driver gets a raw pointer, so the client has to exist first and outlive it.
  ZARN_ASSIGN_OR_RETURN(
      std::unique_ptr<helm::Driver> driver,
      helm::NewDriver(Getenv("HELM_DRIVER"), config.kube_client.get(), namespace_name));
  // The driver borrows the client: the storage keeps it alive.
  config.releases = std::shared_ptr<helm::Storage>(
      new helm::Storage(std::move(driver)),
      [client = config.kube_client](helm::Storage* storage) { delete storage; });
  // Keeps `log` callable: an empty function is replaced by the service log, since calling an empty
  // std::function throws.
  config.log = action_log ? std::move(action_log) : ActionLog(debug);
  return config;
}

}  // namespace

Result<std::shared_ptr<kube::Client>> ClusterActionConfig::KubernetesClientSet() const {
  if (kube_client == nullptr) return std::unexpected(PlainError("no Kubernetes client configured"));
  return kube_client;
}

// Client and storage are passed without ownership, so this configuration, or another holder of
// both pointers, must outlive the result and any action using it. The log function is copied.
helm::ActionConfig ClusterActionConfig::Actions() const {
  helm::ActionConfig actions;
  actions.client = kube_client.get();
  actions.releases = releases.get();
  actions.log = log;
  return actions;
}

Result<ClusterActionConfig> MakeActionConfig(const std::string& namespace_name,
                                             ActionLog action_log) {
  auto config = LoadActionConfig(namespace_name, std::move(action_log));
  if (!config) {
    return std::unexpected(WithInternal(
        Wrap(config.error(), "failed to create an action config for a namespace"), namespace_name));
  }
  return config;
}

}  // namespace zarn::deployment
