// Fuzzes the repository index loader (JSON and YAML). A loaded index must have an API version,
// its charts in strictly increasing name order, each found again by name, its versions valid and
// highest first, and each version found again by its exact text (when it reads as a constraint);
// every view it hands out must stay readable while the index lives (ASan checks that). A refusal
// must say why.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/log.h"
#include "platform/helm/repo/repo_index.h"
#include "platform/semver/constraints.h"
#include "platform/semver/version.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

// Reads every byte a view points at.
size_t Touch(std::string_view s) {
  size_t sum = 0;
  for (char c : s) sum += static_cast<unsigned char>(c);
  return sum;
}

size_t TouchVersion(const zarn::helm::ChartVersion& v) {
  size_t sum = Touch(v.name) + Touch(v.version) + Touch(v.api_version) + Touch(v.app_version) +
               Touch(v.description) + Touch(v.home) + Touch(v.icon) + Touch(v.kube_version) +
               Touch(v.type) + Touch(v.condition) + Touch(v.tags) + Touch(v.digest) +
               Touch(v.created);
  for (auto s : v.keywords) sum += Touch(s);
  for (auto s : v.sources) sum += Touch(s);
  for (auto s : v.urls) sum += Touch(s);
  for (const auto& m : v.maintainers) sum += Touch(m.name) + Touch(m.email) + Touch(m.url);
  for (const auto& d : v.dependencies) {
    sum += Touch(d.name) + Touch(d.version) + Touch(d.repository) + Touch(d.condition) +
           Touch(d.alias);
    for (auto t : d.tags) sum += Touch(t);
  }
  for (const auto& [k, val] : v.annotations) sum += Touch(k) + Touch(val);
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Dropped entries are logged; the fuzzer's output stays readable without them.
  static const bool quiet = [] {
    zarn::log::SetSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;

  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto index = zarn::helm::LoadIndex(text, "https://charts.example.com/fuzz");
  if (!index) {
    Require(!index.error().Text().empty());
    return 0;
  }
  Require(!index->api_version().empty());
  size_t sum = Touch(index->api_version()) + Touch(index->generated());
  for (auto k : index->public_keys()) sum += Touch(k);
  for (const auto& [k, v] : index->annotations()) sum += Touch(k) + Touch(v);

  std::string_view previous;
  bool first = true;
  for (const zarn::helm::ChartEntry& entry : index->entries()) {
    Require(first || previous < entry.name);
    first = false;
    previous = entry.name;
    Require(index->Find(entry.name) == &entry);
    (void)index->Get(entry.name, "");
    for (size_t i = 0; i < entry.versions.size(); ++i) {
      const zarn::helm::ChartVersion& v = entry.versions[i];
      sum += TouchVersion(v);
      auto parsed = zarn::semver::NewVersion(v.version);
      Require(parsed.has_value());
      if (i > 0)
        Require(!zarn::semver::NewVersion(entry.versions[i - 1].version)->LessThan(*parsed));
      // Get reads its argument as a constraint first, as Helm's does.
      auto got = index->Get(entry.name, v.version);
      Require(got ? (*got)->version == v.version : !zarn::semver::NewConstraint(v.version));
    }
    if (!entry.versions.empty() && !entry.versions[0].urls.empty()) {
      (void)zarn::helm::ResolveReferenceURL("https://charts.example.com/a?x=1",
                                            entry.versions[0].urls[0]);
    }
  }
  (void)index->MemoryUsage();
  // Keeps the reads above from being optimised away.
  if (sum == 1) Require(index->entries().size() < (size_t{1} << 40));
  return 0;
}
