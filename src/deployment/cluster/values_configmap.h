#pragma once

// Chart values kept in the cluster: one ConfigMap per chart and writer, labelled with
// kDeploymentValuesLabel = chart name, data "values" (the table as YAML) and "order" (a signed
// integer, absent for 0). The values of a chart are the merge of every such ConfigMap of any
// namespace, the lowest order winning key by key.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "deployment/cluster/helm_cluster.h"
#include "platform/value/value.h"

namespace zarn::deployment {

// The namespace this service writes its values ConfigMaps to.
inline constexpr const char* kValuesNamespace = "zarn-deployment";

// Replaces the chart's ConfigMap "zarn-deployment-values-for-<chart>" in kValuesNamespace, which
// is created or labelled first. Errors: createNamespace's; "Failed to marshal values";
// "failed to create a ConfigMap" (internal detail: its name), after which the chart has none.
// A model without a Kubernetes client fails.
[[nodiscard]] Result<void> CreateValuesConfigMap(const HelmCluster& cluster,
                                                 const std::string& chart_name,
                                                 const value::Value& values, int64_t order);

// The merged values table of a chart; an empty table without a client or ConfigMaps. Never fails:
// a list failure and unreadable ConfigMaps are logged (with the tag "Values ConfigMap for chart
// %q: ") and contribute nothing. Coalescing warnings show values masked.
value::Value ValuesForChart(const HelmCluster& cluster, const std::string& chart_name);

// A yaml.v2 map (keys of any kind) as a table with text keys, all the way down; a null becomes
// "<nil>".
value::Value toStringMapRecursive(const value::Value& values_map);

}  // namespace zarn::deployment
