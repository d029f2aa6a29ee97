/*
 * Keeps two views of the chart tree in step: the owning list of sub-charts and each sub-chart's
 * plain pointer to its parent. Paths are built by climbing the parent pointers to the root, while
 * CRD collection and cloning descend through the sub-charts.
 */
#include "platform/helm/chart/chart.h"

#include <string_view>

#include "platform/helm/chart/values.h"

namespace zarn::helm {
namespace {

bool HasManifestExtension(std::string_view name) {
  for (std::string_view ext : {".yaml", ".yml", ".json"}) {
    if (name.ends_with(ext)) return true;
  }
  return false;
}

}  // namespace

void Chart::AddDependency(std::shared_ptr<Chart> sub) {
  sub->parent_ = this;
  dependencies_.push_back(std::move(sub));
}

void Chart::SetDependencies(std::vector<std::shared_ptr<Chart>> subs) {
  // `subs` holds its own references, so charts kept from the old list survive the clear.
  dependencies_.clear();
  for (auto& sub : subs) AddDependency(std::move(sub));
}

std::string Chart::ChartPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->ChartPath() + "." + Name();
}

std::string Chart::ChartFullPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->ChartFullPath() + "/charts/" + Name();
}

std::vector<Chart::CRD> Chart::CRDObjects() const {
  std::vector<CRD> out;
  std::string base = ChartFullPath();
  for (const File& f : files) {
    if (f.name.starts_with("crds/") && HasManifestExtension(f.name)) {
      // The entry points into this chart's `files`, so it goes stale once that vector changes or
      // the chart dies.
      out.push_back({f.name, base + "/" + f.name, &f});
    }
  }
  for (const auto& dep : dependencies_) {
    std::vector<CRD> sub = dep->CRDObjects();
    out.insert(out.end(), sub.begin(), sub.end());
  }
  return out;
}

std::shared_ptr<Chart> Chart::Clone() const {
  auto copy = std::make_shared<Chart>();
  copy->raw = raw;
  copy->metadata = metadata;
  copy->lock = lock;
  copy->templates = templates;
  copy->values = DeepCopyValues(values);
  copy->schema = schema;
  copy->files = files;
  // Children are linked to the copy, but the copy's own parent stays null: a cloned sub-chart
  // becomes a root.
  for (const auto& dep : dependencies_) copy->AddDependency(dep->Clone());
  return copy;
}

}  // namespace zarn::helm
