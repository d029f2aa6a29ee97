#pragma once

// Helm operations of the service on one cluster, and the namespaces they deploy into. Every
// namespace the service creates or updates carries the namespace label (kDeploymentNamespaceLabel
// = the namespace's name); labels and annotations it had already stay.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "deployment/chart/sourced_chart_deployment.h"
#include "deployment/cluster/cluster_action_config.h"
#include "deployment/cluster/helm_cluster.h"
#include "platform/helm/storage/release.h"
#include "platform/value/value.h"

namespace zarn::kube {
class Client;
}

namespace zarn::deployment {

struct ChartDeployOptions {
  // Go duration text ("90s", "1h30m"); empty or unreadable: 10 minutes.
  std::string chart_deploy_timeout;
  bool chart_deploy_wait = false;
  bool chart_deploy_upgrade_force = false;
};

struct ChartDeployDryRunOptions {
  // Render without the cluster (Helm's default capabilities) and look for no existing release.
  bool client_only = false;
};

// True exactly for the Kubernetes client's wait time-out itself (not an error wrapping it), which
// users get to see.
bool isK8sUIError(const Error& err);

// Creates the namespace with its label when it cannot be read, else adds the label to it. Logs
// "Namespace %q: created" or "Namespace %q: already exists". Error: "failed to create a namespace"
// (internal detail: the namespace) around the client's error, a wait time-out kept visible to
// users.
[[nodiscard]] Result<void> createNamespace(kube::Client& client, const std::string& namespace_name);

// MakeActionConfig for a namespace that is created or updated first. Errors: "cannot create an
// empty namespace"; MakeActionConfig's and createNamespace's unchanged; "failed to generate the
// config for the kubernetes client".
[[nodiscard]] Result<ClusterActionConfig> MakeActionConfigAndNamespace(
    const std::string& namespace_name, ActionLog action_log);

// The rendered release of a dry-run deploy: an upgrade dry-run when the chart's related release
// has its release name and namespace, else an install dry-run (client-only with the option or
// when a related release lives elsewhere). Nothing, and no error, without a chart, or for a chart
// with CRDs unless client-only (the skip is logged). Creates no namespace. Errors: LoadChart's and
// MakeActionConfig's unchanged; "failed the dry-run of upgrading a chart" / "failed the dry-run of
// installing a chart" (internal detail: chart/version).
[[nodiscard]] Result<std::optional<helm::Release>> ChartDeployDryRun(
    const HelmCluster& cluster, SourcedChartDeployment* chart, const value::Value& values,
    const ChartDeployDryRunOptions& options, ActionLog action_log);

// Deploys a chart into its namespace (created or labelled first) and adds the release to the
// model. Upgrades (also to a lower or the same version) the related release when it has the
// chart's release name and namespace; otherwise uninstalls the related release, if any, and
// installs, uninstalling the new release name again when the install fails (the old release stays
// gone). nullptr, and no error, without a chart. Logs the values masked. Errors: LoadChart's,
// MakeActionConfigAndNamespace's, MakeActionConfig's and NewDeployedHelmRelease's unchanged;
// "failed to upgrade a chart" (chart:version, not rolled back), "failed to delete a chart" (the
// replaced release), "failed to install a chart" ("chart: n/v; reverted: ok|failed (...)"); a
// wait time-out stays visible to users.
[[nodiscard]] Result<HelmReleasePtr> ChartDeploy(HelmCluster& cluster,
                                                 SourcedChartDeployment* chart,
                                                 const value::Value& values,
                                                 const ChartDeployOptions& options,
                                                 ActionLog action_log);

}  // namespace zarn::deployment
