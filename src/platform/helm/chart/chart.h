#pragma once

// A Helm chart in memory, as Helm 3's loader builds it: metadata from Chart.yaml (with the
// dependencies of requirements.yaml for apiVersion v1 charts), the lock, default values, the raw
// values schema, templates, the other files (visible to templates through .Files) and the
// sub-charts of charts/. The loader (chart_loader.h) makes them; dependency processing, values
// coalescing and the engine read and adjust them.
//
// Ownership: a chart owns its sub-charts; `parent` points back to the owning chart and is valid
// while that chart lives. A loaded chart tree is not thread-safe to mutate; treat it as immutable
// once processed, and copy it (Clone) before processing it again with other values.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace zarn::helm {

// One file of a chart, by its path relative to the chart root ("templates/deploy.yaml").
struct File {
  std::string name;
  std::string data;
};

struct Maintainer {
  std::string name;
  std::string email;
  std::string url;
};

// A dependency of Chart.yaml (or requirements.yaml).
struct Dependency {
  std::string name;
  std::string version;  // a semver constraint
  std::string repository;
  std::string condition;  // comma-separated value paths
  std::vector<std::string> tags;
  bool enabled = false;
  // The raw import-values list: text entries and {child, parent} maps, as read.
  std::vector<value::Value> import_values;
  std::string alias;
};

struct Lock {
  std::string generated;  // RFC 3339 text as stored
  std::string digest;
  std::vector<Dependency> dependencies;
};

struct Metadata {
  std::string name;
  std::string home;
  std::vector<std::string> sources;
  std::string version;
  std::string description;
  std::vector<std::string> keywords;
  std::vector<Maintainer> maintainers;
  std::string icon;
  std::string api_version;
  std::string condition;
  std::string tags;
  std::string app_version;
  bool deprecated = false;
  std::map<std::string, std::string> annotations;
  std::string kube_version;
  std::vector<Dependency> dependencies;
  std::string type;
};

inline constexpr const char* kAPIVersionV1 = "v1";
inline constexpr const char* kAPIVersionV2 = "v2";

class Chart {
 public:
  std::vector<File> raw;  // every file as loaded (not part of a stored release)
  Metadata metadata;
  std::optional<Lock> lock;
  std::vector<File> templates;
  value::Value values;  // the default values: a map, or nil without values.yaml
  std::string schema;   // raw values.schema.json, empty when absent
  std::vector<File> files;

  const std::vector<std::shared_ptr<Chart>>& dependencies() const { return dependencies_; }
  // Adds a sub-chart and makes this chart its parent.
  void AddDependency(std::shared_ptr<Chart> sub);
  // Replaces the sub-charts (dependency processing removes disabled ones and adds aliased copies).
  void SetDependencies(std::vector<std::shared_ptr<Chart>> subs);

  const Chart* parent() const { return parent_; }
  bool IsRoot() const { return parent_ == nullptr; }
  const std::string& Name() const { return metadata.name; }
  // "library" charts render no templates of their own.
  bool IsLibrary() const { return metadata.type == "library"; }
  // The chart's names from the root, dot-joined: "parent.child".
  std::string ChartPath() const;
  // The chart's folder from the root: "parent/charts/child"; prefixes template names.
  std::string ChartFullPath() const;
  // The files under crds/ ending in .yaml, .yml or .json of this chart and, recursively, its
  // sub-charts: this chart's first, then each sub-chart's.
  struct CRD {
    std::string name;      // path relative to its chart, e.g. "crds/a.yaml"
    std::string filename;  // full path for messages: "<ChartFullPath>/crds/a.yaml"
    const File* file;
  };
  std::vector<CRD> CRDObjects() const;

  // A deep copy of the tree below this chart (files shared by value; parents re-linked). Values
  // are copied deeply so processing the copy leaves this chart unchanged.
  std::shared_ptr<Chart> Clone() const;

 private:
  std::vector<std::shared_ptr<Chart>> dependencies_;
  const Chart* parent_ = nullptr;
};

}  // namespace zarn::helm
