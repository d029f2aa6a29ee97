#include "deployment/cluster/chart_operations.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "deployment/chart/deployment_key.h"
#include "platform/golang/quote.h"
#include "platform/kube/client.h"

namespace zarn::deployment {

namespace {

using nlohmann::json;

Result<void> createOrUpdateNamespace(kube::Client& client, const std::string& namespace_name) {
  const std::string label_key(kDeploymentNamespaceLabel);
  json object = {
      {"apiVersion", "v1"},
      {"kind", "Namespace"},
      {"metadata", {{"name", namespace_name}, {"labels", {{label_key, namespace_name}}}}}};
  kube::ObjectRef ref{.api_version = "v1", .kind = "Namespace", .name = namespace_name};
  if (!client.Get(ref)) {
    ZARN_TRY(client.Create(object));
    log::Printf("Namespace {}: created", golang::Quote(namespace_name));
    return {};
  }
  log::Printf("Namespace {}: already exists", golang::Quote(namespace_name));
  // A merge patch adds the label and leaves every other label and annotation as it is.
  ZARN_TRY(client.MergePatch(ref, json{{"metadata", {{"labels", {{label_key, namespace_name}}}}}}));
  return {};
}

}  // namespace

bool isK8sUIError(const Error& err) { return err.Is(ErrWaitTimeout()); }

Result<void> createNamespace(kube::Client& client, const std::string& namespace_name) {
  auto done = createOrUpdateNamespace(client, namespace_name);
  if (!done) {
    return std::unexpected(
        WithInternal(Wrap(WrapErrIf(done.error(), isK8sUIError), "failed to create a namespace"),
                     namespace_name));
  }
  return {};
}

Result<ActionConfig> MakeActionConfigAndNamespace(const std::string& namespace_name,
                                                  ActionLog action_log) {
  if (namespace_name.empty()) return std::unexpected(New("cannot create an empty namespace"));
  ZARN_ASSIGN_OR_RETURN(ActionConfig config,
                        MakeActionConfig(namespace_name, std::move(action_log)));
  auto client = config.KubernetesClientSet();
  if (!client) {
    return std::unexpected(
        Wrap(client.error(), "failed to generate the config for the kubernetes client"));
  }
  ZARN_TRY(createNamespace(**client, namespace_name));
  return config;
}

}  // namespace zarn::deployment
