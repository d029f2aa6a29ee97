#pragma once

// The context every Helm operation of the service runs in, made per operation and per namespace
// and not kept: the Kubernetes connection (kubeconfig path from KUBECONFIG, context from
// HELM_KUBECONTEXT, both read at each call; with neither, the client's default loading rules,
// in-cluster included), the release storage that HELM_DRIVER names, and the function that gets
// Helm's progress lines.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::kube {
class Client;
}

namespace zarn::helm {
class Storage;
struct ActionConfig;
}  // namespace zarn::helm

namespace zarn::deployment {

// Receives one progress line of a Helm action.
using ActionLog = std::function<void(std::string_view line)>;

// The service's action configuration. It owns the connection and the release storage;
// helm::ActionConfig, which Helm's actions take, only borrows them (see Actions).
struct ClusterActionConfig {
  std::string namespace_name;  // empty: the release storage reads every namespace
  // Shared with the models built from this configuration; thread-safe.
  std::shared_ptr<kube::Client> kube_client;
  std::shared_ptr<helm::Storage> releases;
  ActionLog log;  // never empty

  // The Kubernetes API client of the configuration. Error: a configuration made without one.
  [[nodiscard]] Result<std::shared_ptr<kube::Client>> KubernetesClientSet() const;

  // The configuration Helm's actions take; it borrows from this one.
  helm::ActionConfig Actions() const;
};

// Errors: "failed to create an action config for a namespace" (internal detail: the namespace)
// around the kubeconfig's loading error or the storage driver's (an unknown HELM_DRIVER, "sql").
// `action_log` empty: the lines go to the service log unchanged.
[[nodiscard]] Result<ClusterActionConfig> MakeActionConfig(const std::string& namespace_name,
                                                           ActionLog action_log);

}  // namespace zarn::deployment
