/*
 * Deploys charts to a cluster through Helm, for real or as a dry run, and prepares the namespaces
 * they go into. Both deploy functions load the chart, build an action configuration and ask the
 * cluster model for the related release, whose name and namespace decide between upgrade and
 * install. A real deploy first creates or labels the namespace, and ends by storing the resulting
 * release in the model. The dry run takes the model as const and leaves namespaces alone. Helm
 * errors get a message and an internal detail on the way out.
 */
#include "deployment/cluster/chart_operations.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "deployment/chart/deployment_key.h"
#include "deployment/cluster/new_helm_cluster.h"
#include "deployment/cluster/values_mask.h"
#include "platform/golang/quote.h"
#include "platform/golang/time_duration.h"
#include "platform/helm/action/action.h"
#include "platform/kube/client.h"

namespace zarn::deployment {

namespace {

using nlohmann::json;

// Get decides between the two ways: if it fails, the object is created with its label already in
// place; if it succeeds, only the label is patched in. The error of Get is not passed on, so a
// caller sees the error of Create or MergePatch.
Result<void> CreateOrUpdateNamespace(kube::Client& client, const std::string& namespace_name) {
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

// 600,000,000,000 ns, which does not fit in 32 bits; starting from int64_t makes the whole product
// 64-bit.
constexpr int64_t kDefaultDeployTimeoutNs = int64_t{10} * 60 * 1000 * 1000 * 1000;

// Text that does not parse falls back to the default instead of failing the deploy: "90s" gives
// 90,000,000,000 ns, "soon" gives ten minutes.
int64_t DeployTimeout(const ChartDeployOptions& options) {
  if (options.chart_deploy_timeout.empty()) return kDefaultDeployTimeoutNs;
  auto parsed = golang::ParseDuration(options.chart_deploy_timeout);
  return parsed ? *parsed : kDefaultDeployTimeoutNs;
}

// The detail goes on the outermost error, next to the message, so chart and release names stay
// internal while the message is the text meant for users.
Error WrapUI(Error err, const char* message, std::string detail) {
  return WithInternal(WrapErrUI(std::move(err), message), std::move(detail));
}

}  // namespace

bool isK8sUIError(const Error& err) {
  // The sentinel itself has no cause; anything wrapping it has one.
  return err.Is(ErrWaitTimeout()) && err.Unwrap().IsNull();
}

Result<void> createNamespace(kube::Client& client, const std::string& namespace_name) {
  auto done = CreateOrUpdateNamespace(client, namespace_name);
  if (!done) {
    // The predicate has to see the client's error before Wrap goes around it: a wrapped time-out
    // has a cause, and isK8sUIError would answer false for it.
    return std::unexpected(
        WithInternal(Wrap(WrapErrIf(done.error(), isK8sUIError), "failed to create a namespace"),
                     namespace_name));
  }
  return {};
}

Result<ClusterActionConfig> MakeActionConfigAndNamespace(const std::string& namespace_name,
                                                         ActionLog action_log) {
  // Checked here because MakeActionConfig takes an empty name, which there means release storage
  // over every namespace.
  if (namespace_name.empty()) return std::unexpected(New("cannot create an empty namespace"));
  // The configuration comes before the namespace, so a kubeconfig or storage driver error ends the
  // call with nothing changed in the cluster.
  ZARN_ASSIGN_OR_RETURN(ClusterActionConfig config,
                        MakeActionConfig(namespace_name, std::move(action_log)));
  auto client = config.KubernetesClientSet();
  if (!client) {
    return std::unexpected(
        Wrap(client.error(), "failed to generate the config for the kubernetes client"));
  }
  ZARN_TRY(createNamespace(**client, namespace_name));
  return config;
}

Result<std::optional<helm::Release>> ChartDeployDryRun(const HelmCluster& cluster,
                                                       SourcedChartDeployment* chart,
                                                       const value::Value& values,
                                                       const ChartDeployDryRunOptions& options,
                                                       ActionLog action_log) {
  if (chart == nullptr) return std::nullopt;
  ZARN_TRY(chart->LoadChart());
  const HelmChartDeployment& deployment = chart->Deployment();
  const std::string chart_id =
      fmt::format("{}/{}", deployment.chart_name, deployment.chart_version);
  // Has to follow LoadChart, as it reads the loaded chart. Helm does not install CRDs in a dry
  // run, so resources of those kinds could not be resolved against the cluster; client-only
  // rendering does not ask it and goes on.
  if (!options.client_only && !chart->Chart()->CRDObjects().empty()) {
    log::Printf("Skipping the dry-run of deploying {}", chart_id);
    return std::nullopt;
  }
  // Built for client-only runs too, so a kubeconfig error also ends those. `actions` borrows from
  // `config`, which must stay in scope until Helm returns.
  ZARN_ASSIGN_OR_RETURN(ClusterActionConfig config,
                        MakeActionConfig(chart->ReleaseNamespace(), std::move(action_log)));
  helm::ActionConfig actions = config.Actions();
  // The null release in client-only mode also rules out the upgrade branch below, so such a run
  // ends in the install dry run.
  HelmReleasePtr existing =
      options.client_only ? nullptr : cluster.GetChartUpgradeRelease(deployment);

  if (existing != nullptr && existing->name == chart->ReleaseName() &&
      existing->namespace_name == chart->ReleaseNamespace()) {
    helm::UpgradeOptions upgrade;
    upgrade.namespace_name = chart->ReleaseNamespace();
    upgrade.dry_run = true;
    auto rendered = helm::Upgrade(actions, chart->ReleaseName(), *chart->Chart(), values, upgrade);
    if (!rendered) {
      return std::unexpected(
          WrapUI(rendered.error(), "failed the dry-run of upgrading a chart", chart_id));
    }
    return std::optional<helm::Release>(std::move(*rendered));
  }

  helm::InstallOptions install;
  install.release_name = chart->ReleaseName();
  install.namespace_name = chart->ReleaseNamespace();
  install.dry_run = true;
  // With a related release elsewhere, say "web" in "a" while the chart goes to "b", ChartDeploy
  // would uninstall it first. The dry run leaves it in place, and a check against the cluster
  // could trip over resources it still owns.
  install.client_only = options.client_only || existing != nullptr;
  auto rendered = helm::Install(actions, *chart->Chart(), values, install);
  if (!rendered) {
    return std::unexpected(
        WrapUI(rendered.error(), "failed the dry-run of installing a chart", chart_id));
  }
  return std::optional<helm::Release>(std::move(*rendered));
}

Result<HelmReleasePtr> ChartDeploy(HelmCluster& cluster, SourcedChartDeployment* chart,
                                   const value::Value& values, const ChartDeployOptions& options,
                                   ActionLog action_log) {
  if (chart == nullptr) return nullptr;
  ZARN_TRY(chart->LoadChart());
  const HelmChartDeployment& deployment = chart->Deployment();
  const std::string& name = chart->ReleaseName();
  const std::string& ns = chart->ReleaseNamespace();
  const int64_t timeout_ns = DeployTimeout(options);
  // Helm's options take milliseconds, and the cast drops the rest: 90 s becomes 90,000 ms, while
  // 1.5 ms becomes 1 ms.
  const auto timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(timeout_ns));

  // `action_log` is copied, not moved, because replacing a release in another namespace needs it
  // again for a second configuration.
  ZARN_ASSIGN_OR_RETURN(ClusterActionConfig config, MakeActionConfigAndNamespace(ns, action_log));
  helm::ActionConfig actions = config.Actions();
  HelmReleasePtr existing = cluster.GetChartUpgradeRelease(deployment);

  log::Printf("Deploying {}/{} (name: {} namespace: {}) with wait: {}, timeout: {}, values:\n{}",
              deployment.chart_name, deployment.chart_version, name, ns, options.chart_deploy_wait,
              golang::DurationString(timeout_ns), MaskedValuesYAML(values));

  helm::Release deployed;
  // Helm identifies a release by name within a namespace, so both must match for an upgrade. If
  // either differs, the related release is replaced: uninstalled, then installed anew.
  if (existing != nullptr && existing->name == name && existing->namespace_name == ns) {
    helm::UpgradeOptions upgrade;
    upgrade.namespace_name = ns;
    upgrade.wait = options.chart_deploy_wait;
    upgrade.timeout = timeout;
    upgrade.force = options.chart_deploy_upgrade_force;
    auto upgraded = helm::Upgrade(actions, name, *chart->Chart(), values, upgrade);
    if (!upgraded) {
      return std::unexpected(
          WrapUI(upgraded.error(), "failed to upgrade a chart",
                 fmt::format("{}:{}", deployment.chart_name, deployment.chart_version)));
    }
    log::Printf(
        "Upgraded/Downgraded {}:{} (name: {} namespace: {}) from {}:{} (name: {} "
        "namespace: {})",
        deployment.chart_name, deployment.chart_version, name, ns,
        existing->chart_deployment.chart_name, existing->chart_deployment.chart_version,
        existing->name, existing->namespace_name);
    deployed = std::move(*upgraded);
  } else {
    if (existing != nullptr) {
      // Release storage is bound to one namespace, so the old release has to be removed through a
      // configuration for its own, not through `actions`.
      ZARN_ASSIGN_OR_RETURN(ClusterActionConfig existing_config,
                            MakeActionConfig(existing->namespace_name, action_log));
      helm::ActionConfig existing_actions = existing_config.Actions();
      auto uninstalled = helm::Uninstall(existing_actions, existing->name, {});
      if (!uninstalled) {
        return std::unexpected(
            WrapUI(uninstalled.error(), "failed to delete a chart", existing->name));
      }
      log::Printf("Uninstalled {}:{} (name: {} namespace: {})",
                  existing->chart_deployment.chart_name, existing->chart_deployment.chart_version,
                  existing->name, existing->namespace_name);
    }
    helm::InstallOptions install;
    install.release_name = name;
    install.namespace_name = ns;
    install.wait = options.chart_deploy_wait;
    install.timeout = timeout;
    auto installed = helm::Install(actions, *chart->Chart(), values, install);
    if (!installed) {
      // A failed install can leave a release record and some resources behind, so the new name is
      // uninstalled. The outcome only goes into the detail, as in "chart: web/1.2.0; reverted:
      // ok"; the error returned remains that of the install.
      auto reverted = helm::Uninstall(actions, name, {});
      std::string revert =
          reverted ? std::string("ok") : fmt::format("failed ({})", reverted.error().Text());
      return std::unexpected(WrapUI(installed.error(), "failed to install a chart",
                                    fmt::format("chart: {}/{}; reverted: {}", deployment.chart_name,
                                                deployment.chart_version, revert)));
    }
    log::Printf("Installed {}:{} (name: {} namespace: {})", deployment.chart_name,
                deployment.chart_version, name, ns);
    deployed = std::move(*installed);
  }

  // Upgrade and install meet here: the model gets the release Helm returned, and only after Helm
  // has succeeded.
  ZARN_ASSIGN_OR_RETURN(HelmReleasePtr release, NewDeployedHelmRelease(deployed));
  cluster.UpdateReleaseDeployed(release);
  return release;
}

}  // namespace zarn::deployment
