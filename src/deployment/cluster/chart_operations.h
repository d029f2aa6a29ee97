#pragma once

// Helm operations of the service on one cluster, and the namespaces they deploy into. Every
// namespace the service creates or updates carries the namespace label (kDeploymentNamespaceLabel
// = the namespace's name); labels and annotations it had already stay.

#include <string>

#include "base/error.h"
#include "deployment/cluster/action_config.h"

namespace zarn::kube {
class Client;
}

namespace zarn::deployment {

// True exactly for the Kubernetes client's wait time-out, which users get to see.
bool isK8sUIError(const Error& err);

// Creates the namespace with its label when it cannot be read, else adds the label to it. Logs
// "Namespace %q: created" or "Namespace %q: already exists". Error: "failed to create a namespace"
// (internal detail: the namespace) around the client's error, a wait time-out kept visible to
// users.
[[nodiscard]] Result<void> createNamespace(kube::Client& client, const std::string& namespace_name);

// MakeActionConfig for a namespace that is created or updated first. Errors: "cannot create an
// empty namespace"; MakeActionConfig's and createNamespace's unchanged; "failed to generate the
// config for the kubernetes client".
[[nodiscard]] Result<ActionConfig> MakeActionConfigAndNamespace(const std::string& namespace_name,
                                                                ActionLog action_log);

}  // namespace zarn::deployment
