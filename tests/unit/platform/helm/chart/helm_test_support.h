#pragma once

// Small in-memory charts for the chart-side tests: values and dependency lists are written as
// YAML and read the way Helm reads values files.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/helm/chart/chart.h"
#include "platform/value/value.h"
#include "platform/yaml/yaml.h"

namespace zarn::helm::testing {

// A values table from YAML text (an empty text gives an empty table).
inline value::Value Values(std::string_view text) {
  yaml::UnmarshalOptions options;
  options.target = yaml::JSONTarget::kMap;
  Result<value::Value> v = yaml::Unmarshal(text, options);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().Text());
  return v ? *v : value::Value::NewMap();
}

// The YAML text of a value, keys sorted: compare whole structures as one string.
inline std::string Dump(const value::Value& v) {
  Result<std::string> text = yaml::Marshal(v);
  return text ? *text : "marshal error: " + text.error().Text();
}

// The records of a Chart.yaml `dependencies:` list given as YAML.
inline std::vector<Dependency> Dependencies(std::string_view text) {
  std::vector<Dependency> out;
  Result<value::Value> list = yaml::Unmarshal(text);
  EXPECT_TRUE(list.has_value());
  if (!list || list->kind() != value::Kind::kList) return out;
  for (const value::Value& item : list->AsList()->items) {
    Dependency dep;
    for (const auto& [key, v] : item.AsMap()->items) {
      if (key == "name") dep.name = v.AsString();
      if (key == "version") dep.version = v.AsString();
      if (key == "condition") dep.condition = v.AsString();
      if (key == "alias") dep.alias = v.AsString();
      if (key == "tags") {
        for (const value::Value& t : v.AsList()->items) dep.tags.push_back(t.AsString());
      }
      if (key == "import-values") dep.import_values = v.AsList()->items;
    }
    out.push_back(std::move(dep));
  }
  return out;
}

inline std::shared_ptr<Chart> MakeChart(std::string name, std::string version,
                                        std::string_view values_yaml,
                                        std::string_view dependencies_yaml = "",
                                        std::vector<std::shared_ptr<Chart>> subs = {}) {
  auto chart = std::make_shared<Chart>();
  chart->metadata.name = std::move(name);
  chart->metadata.version = std::move(version);
  chart->metadata.api_version = kAPIVersionV2;
  chart->values = Values(values_yaml);
  if (!dependencies_yaml.empty()) chart->metadata.dependencies = Dependencies(dependencies_yaml);
  for (auto& sub : subs) chart->AddDependency(std::move(sub));
  return chart;
}

}  // namespace zarn::helm::testing
