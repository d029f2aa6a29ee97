/*
 * Defines record keys, system labels and error sentinels, a driver that keeps records in memory,
 * and the choice of driver by name. The base class builds ListLatest and ListWithStatus on the
 * virtual List, so a driver gets both by implementing List. The memory driver shares one current
 * namespace among its calls: Create and Update change it, and later reads and deletes look there.
 * Call order therefore decides which records are visible.
 */
#include "platform/helm/storage/storage_driver.h"

#include <algorithm>
#include <cctype>

#include "platform/golang/quote.h"

namespace zarn::helm {
namespace {

constexpr std::string_view kDefaultNamespace = "default";

// Helm's memory driver reads a key as <prefix>.<name>.v<revision>: exactly one ".v" after the
// prefix, and a number after it.
Result<std::string> NameOfKey(std::string_view key) {
  // For sh.helm.release.v1.web.v3 the rest is web.v3 and the name is web. The prefix has to go
  // first, since its own .v1 would count as a second separator. The name a.very.v2 is rejected
  // because .v occurs twice.
  std::string_view rest = key;
  std::string_view prefix = "sh.helm.release.v1.";
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  size_t at = rest.find(".v");
  if (at == std::string_view::npos || rest.find(".v", at + 2) != std::string_view::npos) {
    return std::unexpected(ErrInvalidKey());
  }
  std::string_view ver = rest.substr(at + 2);
  // strconv.Atoi: an optional sign, then decimal digits.
  if (!ver.empty() && (ver[0] == '+' || ver[0] == '-')) ver.remove_prefix(1);
  // The revision is checked as text and not converted, so a long number cannot overflow here.
  if (ver.empty() ||
      !std::all_of(ver.begin(), ver.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(ErrInvalidKey());
  }
  return std::string(rest.substr(0, at));
}

std::map<std::string, std::string> MemoryLabels(const Release& rel) {
  return {{"name", rel.name},
          {"owner", "helm"},
          {"status", rel.Status()},
          {"version", std::to_string(rel.version)}};
}

// Labels in `have` that `want` does not mention are ignored, and an empty `want` matches every
// record. A missing label compares as an empty string, so wanting an empty value also matches
// records without that label.
bool MatchLabels(const std::map<std::string, std::string>& have,
                 const std::map<std::string, std::string>& want) {
  for (const auto& [k, v] : want) {
    auto it = have.find(k);
    if ((it == have.end() ? std::string() : it->second) != v) return false;
  }
  return true;
}

}  // namespace

// The sentinels are function-local statics: each is built on first use, so it is ready even during
// another file's static initialisation, and later calls return the same object.
const Error& ErrReleaseNotFound() {
  static const Error kErr = PlainError("release: not found");
  return kErr;
}
const Error& ErrReleaseExists() {
  static const Error kErr = PlainError("release: already exists");
  return kErr;
}
const Error& ErrInvalidKey() {
  static const Error kErr = PlainError("release: invalid key");
  return kErr;
}
const Error& ErrNoDeployedReleases() {
  static const Error kErr = PlainError("has no deployed releases");
  return kErr;
}

// NameOfKey takes this format apart again and spells out the prefix itself, so the two must change
// together. Name web and version 3 give sh.helm.release.v1.web.v3.
std::string MakeReleaseKey(std::string_view name, int64_t version) {
  return std::string(kHelmStorageType) + "." + std::string(name) + ".v" + std::to_string(version);
}

bool IsSystemLabel(std::string_view key) {
  return key == "name" || key == "owner" || key == "status" || key == "version" ||
         key == "createdAt" || key == "modifiedAt";
}

std::map<std::string, std::string> FilterSystemLabels(
    const std::map<std::string, std::string>& labels) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : labels) {
    if (!IsSystemLabel(k)) out.emplace(k, v);
  }
  return out;
}

std::vector<Release> KeepLatestPerRelease(std::vector<Release> records) {
  std::map<std::pair<std::string, std::string>, Release> latest;
  for (Release& r : records) {
    auto key = std::make_pair(r.namespace_name, r.name);
    auto it = latest.find(key);
    // Versions 2, 5, 3 leave 5: it replaces 2, and 3 is skipped. The strict comparison lets a
    // later record of equal version replace the earlier one.
    if (it != latest.end() && it->second.version > r.version) continue;
    // The key holds copies of the strings, so moving r away does not disturb it.
    latest.insert_or_assign(std::move(key), std::move(r));
  }
  std::vector<Release> out;
  out.reserve(latest.size());
  for (auto& [key, r] : latest) out.push_back(std::move(r));
  return out;
}

Result<std::vector<Release>> Driver::ListLatest() {
  // No filter may be applied here: dropping records before the reduction could make an older
  // revision look like the latest.
  ZARN_ASSIGN_OR_RETURN(std::vector<Release> all, List(nullptr));
  return KeepLatestPerRelease(std::move(all));
}

Result<std::vector<Release>> Driver::ListWithStatus(std::string_view status) {
  // The lambda holds a view, so the caller's status text must stay alive until List returns.
  return List([status](const Release& r) { return r.Status() == status; });
}

// ---- memory -----------------------------------------------------------------------------------

std::vector<MemoryDriver::Record>* MemoryDriver::Records(const std::string& ns,
                                                         const std::string& name) {
  // Uses find rather than operator[] so that a lookup adds no empty entries. The pointer leads
  // into cache_, so changes made through it change the store.
  auto releases = cache_.find(ns);
  if (releases == cache_.end()) return nullptr;
  auto recs = releases->second.find(name);
  return recs == releases->second.end() ? nullptr : &recs->second;
}

Result<Release> MemoryDriver::Get(const std::string& key) {
  ZARN_ASSIGN_OR_RETURN(std::string name, NameOfKey(key));
  // An empty current namespace is no wildcard here, unlike in List and Query: it is looked up
  // literally.
  if (std::vector<Record>* recs = Records(namespace_, name)) {
    for (const Record& r : *recs) {
      if (r.key == key) return r.rel;
    }
  }
  return std::unexpected(ErrReleaseNotFound());
}

// The nested maps and the sorted vectors give results by namespace, then name, then revision.
// Finding nothing is a success with an empty list, whereas Query reports it as an error.
Result<std::vector<Release>> MemoryDriver::List(const std::function<bool(const Release&)>& filter) {
  std::vector<Release> out;
  for (const auto& [ns, releases] : cache_) {
    if (!namespace_.empty() && ns != namespace_) continue;
    for (const auto& [name, recs] : releases) {
      for (const Record& r : recs) {
        if (!filter || filter(r.rel)) out.push_back(r.rel);
      }
    }
  }
  return out;
}

Result<std::vector<Release>> MemoryDriver::Query(const std::map<std::string, std::string>& labels) {
  std::vector<Release> out;
  for (const auto& [ns, releases] : cache_) {
    if (!namespace_.empty() && ns != namespace_) continue;
    for (const auto& [name, recs] : releases) {
      for (const Record& r : recs) {
        if (MatchLabels(r.labels, labels)) out.push_back(r.rel);
      }
    }
  }
  if (out.empty()) return std::unexpected(ErrReleaseNotFound());
  return out;
}

Result<void> MemoryDriver::Create(const std::string& key, const Release& rel) {
  std::string ns = rel.namespace_name.empty() ? std::string(kDefaultNamespace) : rel.namespace_name;
  // The switch comes before the duplicate check, so a Create that fails with ErrReleaseExists also
  // moves later reads to this namespace.
  namespace_ = ns;
  std::vector<Record>& recs = cache_[ns][rel.name];
  for (const Record& r : recs) {
    if (r.key == key) return std::unexpected(ErrReleaseExists());
  }
  recs.push_back({key, MemoryLabels(rel), rel});
  // Restores revision order after the append: adding 2 to 1 and 3 gives 1, 2, 3.
  std::stable_sort(recs.begin(), recs.end(),
                   [](const Record& a, const Record& b) { return a.rel.version < b.rel.version; });
  return {};
}

Result<void> MemoryDriver::Update(const std::string& key, const Release& rel) {
  std::string ns = rel.namespace_name.empty() ? std::string(kDefaultNamespace) : rel.namespace_name;
  namespace_ = ns;
  if (std::vector<Record>* recs = Records(ns, rel.name)) {
    for (Record& r : *recs) {
      if (r.key == key) {
        // The labels are rebuilt with the record, otherwise a query by status would still match
        // the old status. There is no new sort, so the key must belong to the same revision, as it
        // does when Storage builds it.
        r = {key, MemoryLabels(rel), rel};
        return {};
      }
    }
  }
  return std::unexpected(ErrReleaseNotFound());
}

Result<Release> MemoryDriver::Delete(const std::string& key) {
  ZARN_ASSIGN_OR_RETURN(std::string name, NameOfKey(key));
  if (std::vector<Record>* recs = Records(namespace_, name)) {
    auto it = std::ranges::find(*recs, key, &Record::key);
    if (it != recs->end()) {
      // The release is moved out first because erase destroys the element. An emptied vector stays
      // in cache_ and simply contributes nothing to later reads.
      Release rel = std::move(it->rel);
      recs->erase(it);
      return rel;
    }
  }
  return std::unexpected(ErrReleaseNotFound());
}

// ---- choice by name ---------------------------------------------------------------------------

Result<std::unique_ptr<Driver>> NewDriver(std::string_view name, kube::Client* client,
                                          const std::string& namespace_name) {
  // Names are matched exactly, including case. The client is used just by the Secret and ConfigMap
  // drivers; the memory driver does without it and starts empty on each call.
  if (name.empty() || name == "secret" || name == "secrets") {
    return std::make_unique<KubeDriver>(KubeDriver::Kind::kSecret, client, namespace_name);
  }
  if (name == "configmap" || name == "configmaps") {
    return std::make_unique<KubeDriver>(KubeDriver::Kind::kConfigMap, client, namespace_name);
  }
  if (name == "memory") return std::make_unique<MemoryDriver>(namespace_name);
  // Recognised separately so that the error says the driver is unsupported rather than unknown.
  if (name == "sql") {
    return std::unexpected(
        PlainError("unable to instantiate SQL driver: the sql storage driver is not supported"));
  }
  return std::unexpected(Errorf("unknown driver {}", golang::Quote(name)));
}

}  // namespace zarn::helm
