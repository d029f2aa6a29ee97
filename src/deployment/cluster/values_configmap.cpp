/*
 * Stores chart values as labelled ConfigMaps and merges them back into one table. Writing deletes
 * the chart's ConfigMap and creates it anew with the values as YAML text and an optional order.
 * Reading lists the ConfigMaps of all namespaces by the chart label, decodes each, sorts them by
 * order and folds them together. The two sides share only the label, the data keys and the rule
 * that a missing order means 0, so a change to one of these has to be made on both.
 */
#include "deployment/cluster/values_configmap.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "deployment/chart/deployment_key.h"
#include "deployment/cluster/chart_operations.h"
#include "deployment/cluster/values_mask.h"
#include "platform/golang/quote.h"
#include "platform/golang/strconv.h"
#include "platform/helm/chart/values.h"
#include "platform/kube/client.h"
#include "platform/yaml/decode.h"
#include "platform/yaml/encode.h"

namespace zarn::deployment {

namespace {

using nlohmann::json;

// One decoded ConfigMap, held back until all are read, because the merge can only start once the
// orders are sorted.
struct ValuesWithOrder {
  value::Value values;
  int64_t order = 0;
};

// The name depends on the chart alone, so a second write for chart nginx meets the earlier
// zarn-deployment-values-for-nginx and replaces it.
std::string ValuesConfigMapName(const std::string& chart_name) {
  return fmt::format("{}-{}", "zarn-deployment-values-for", chart_name);
}

// The API path of an object read from a list (what selfLink held before servers dropped it).
std::string SelfLink(const json& object) {
  // value() returns a copy, which the const reference keeps alive. Without metadata the path
  // merely has empty parts, which is enough for a log line.
  const json& metadata = object.value("metadata", json::object());
  return fmt::format("/api/v1/namespaces/{}/configmaps/{}", metadata.value("namespace", ""),
                     metadata.value("name", ""));
}

// The text of a data key, when the ConfigMap has it.
const json* DataText(const json& object, const char* key) {
  // The returned pointer leads into the object itself, so it may be used only while that list item
  // lives. A missing data section, a missing key and a value that is not a string all read as
  // nullptr.
  auto data = object.find("data");
  if (data == object.end() || !data->is_object()) return nullptr;
  auto it = data->find(key);
  if (it == data->end() || !it->is_string()) return nullptr;
  return &*it;
}

// yaml.v2 decoding into map[interface{}]interface{}: any other document is an error.
Result<value::Value> ReadValuesYAML(const std::string& text) {
  ZARN_ASSIGN_OR_RETURN(value::Value doc, yaml::UnmarshalV2(text));
  // An empty document decodes to nil and counts as an empty table, not as an error.
  if (doc.IsNil()) return value::Value::NewAnyMap();
  if (doc.kind() != value::Kind::kAnyMap) {
    return std::unexpected(
        Errorf("cannot unmarshal {} into map[interface {{}}]interface {{}}", doc.GoTypeName()));
  }
  return doc;
}

// A missing or unparsable order gives 0, so such a ConfigMap still takes part in the merge, ranked
// between negative and positive orders.
int64_t ReadOrder(const json& object) {
  const json* text = DataText(object, "order");
  if (text == nullptr) return 0;
  auto order = golang::ParseInt(text->get<std::string>(), 0, 64);
  return order ? *order : 0;
}

}  // namespace

value::Value toStringMapRecursive(const value::Value& values_map) {
  return yaml::ToStringMapRecursive(values_map);
}

Result<void> CreateValuesConfigMap(const HelmCluster& cluster, const std::string& chart_name,
                                   const value::Value& values, int64_t order) {
  if (cluster.k8s_client_set == nullptr) {
    return std::unexpected(PlainError("the cluster model has no Kubernetes client"));
  }
  kube::Client& client = *cluster.k8s_client_set;
  // The namespace has to exist before a ConfigMap can be created in it.
  ZARN_TRY(createNamespace(client, kValuesNamespace));
  const std::string name = ValuesConfigMapName(chart_name);
  // A missing ConfigMap is the normal case.
  (void)client.Delete(kube::ObjectRef{
      .api_version = "v1", .kind = "ConfigMap", .namespace_name = kValuesNamespace, .name = name});

  // Nil values are written as an empty table, so the stored text is a map, the one kind of
  // document besides an empty one that ReadValuesYAML accepts.
  auto text = yaml::MarshalV2(values.IsNil() ? value::Value::NewMap() : values);
  if (!text) return std::unexpected(Wrap(text.error(), "Failed to marshal values"));
  json data = {{"values", *text}};
  // Data values of a ConfigMap are strings, hence the conversion. ReadOrder turns the absent key
  // back into 0.
  if (order != 0) data["order"] = std::to_string(order);
  // The label is what ValuesForChart selects by; without it the ConfigMap would be stored but not
  // found for the chart.
  json object = {{"apiVersion", "v1"},
                 {"kind", "ConfigMap"},
                 {"metadata",
                  {{"name", name},
                   {"namespace", kValuesNamespace},
                   {"labels", {{std::string(kDeploymentValuesLabel), chart_name}}}}},
                 {"data", std::move(data)}};
  auto created = client.Create(object);
  if (!created) {
    return std::unexpected(
        WithInternal(Wrap(created.error(), "failed to create a ConfigMap"), name));
  }
  return {};
}

value::Value ValuesForChart(const HelmCluster& cluster, const std::string& chart_name) {
  value::Value cumulated_values = value::Value::NewMap();
  if (cluster.k8s_client_set == nullptr) return cumulated_values;
  const std::string tag = fmt::format("Values ConfigMap for chart {}: ", golang::Quote(chart_name));

  kube::ListOptions options;
  options.all_namespaces = true;
  options.label_selector = fmt::format("{}={}", kDeploymentValuesLabel, chart_name);
  auto listed = cluster.k8s_client_set->List("v1", "ConfigMap", options);
  if (!listed) {
    log::Printf("{}failed to list them. Error: {}", tag, listed.error().Text());
    return cumulated_values;
  }

  // Entries that cannot be used are skipped one by one, so a single broken ConfigMap does not cost
  // the chart its other values.
  std::vector<ValuesWithOrder> all_values;
  for (const json& object : *listed) {
    const json* text = DataText(object, "values");
    if (text == nullptr) continue;
    auto values_map = ReadValuesYAML(text->get<std::string>());
    if (!values_map) {
      log::Printf("{}Ignoring ConfigMap: {}. Error: {}", tag, SelfLink(object),
                  values_map.error().Text());
      continue;
    }
    ValuesWithOrder entry{toStringMapRecursive(*values_map), ReadOrder(object)};
    log::Printf("{}ConfigMap: {}, Order: {}", tag, SelfLink(object), entry.order);
    all_values.push_back(std::move(entry));
  }
  // Lowest order first, because the table merged so far wins over each later one: if orders -5 and
  // 10 both set a key, -5 is merged first and its value stays.
  std::sort(all_values.begin(), all_values.end(),
            [](const ValuesWithOrder& a, const ValuesWithOrder& b) { return a.order < b.order; });

  // The merge runs twice: on the values, silently, and on masked copies of the same shape, whose
  // warnings name the same keys but show no value.
  value::Value masked = value::Value::NewMap();
  const helm::WarningFn log_warning = [](const std::string& line) { log::Print(line); };
  for (const ValuesWithOrder& entry : all_values) {
    // The accumulated table is the first argument and so keeps its keys; swapping the two would
    // let the highest order win.
    cumulated_values =
        helm::CoalesceTables(cumulated_values, entry.values, [](const std::string&) {});
    masked = helm::CoalesceTables(masked, MaskValueLeaves(entry.values), log_warning);
  }
  return cumulated_values;
}

}  // namespace zarn::deployment
