#pragma once

// Where Helm keeps its release records, behind one interface with Helm's driver semantics, and
// the drivers it names by HELM_DRIVER: Secrets (the default), ConfigMaps, and memory.
//
// Every record is stored under the key sh.helm.release.v1.<name>.v<revision> with the labels
// name, owner=helm, status (= info.status), version, and the release's own labels (system
// labels win). What a read fills into Release::labels follows Helm: Get gives the object's labels
// without the system ones; List and Query give all of them (so an Update after a List keeps
// createdAt, one after a Get drops it).
//
// Errors: ErrReleaseNotFound() (Get, Delete, Query with no match, memory Update) and
// ErrReleaseExists() (Create of an existing key) are sentinels: test them with Error::Is. Other
// failures wrap the client's error with Helm's operation prefix ("get: failed to get \"<key>\"",
// "list: failed to list", "query: failed to query with labels", "create: failed to create",
// "update: failed to update"). Records that cannot be decoded are skipped by List and Query.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/helm/storage/release.h"

namespace zarn::kube {
class Client;
}

namespace zarn::helm {

inline constexpr const char* kHelmStorageType = "sh.helm.release.v1";
inline constexpr const char* kSecretReleaseType = "helm.sh/release.v1";

// "release: not found", "release: already exists", "release: invalid key".
const Error& ErrReleaseNotFound();
const Error& ErrReleaseExists();
const Error& ErrInvalidKey();
// "has no deployed releases", wrapped per release as "\"<name>\" has no deployed releases".
const Error& ErrNoDeployedReleases();

// sh.helm.release.v1.<name>.v<revision>
std::string MakeReleaseKey(std::string_view name, int64_t version);

// The labels storage sets itself: name, owner, status, version, createdAt, modifiedAt.
bool IsSystemLabel(std::string_view key);
std::map<std::string, std::string> FilterSystemLabels(
    const std::map<std::string, std::string>& labels);

// The newest of each release's revisions (by namespace and name; of equal revisions the one that
// comes last), ordered by namespace, then name.
std::vector<Release> KeepLatestPerRelease(std::vector<Release> records);

class Driver {
 public:
  virtual ~Driver() = default;
  // "Secret", "ConfigMap" or "Memory".
  virtual std::string Name() const = 0;

  [[nodiscard]] virtual Result<Release> Get(const std::string& key) = 0;
  // Every record (owner=helm) that decodes and passes `filter` (null: all).
  [[nodiscard]] virtual Result<std::vector<Release>> List(
      const std::function<bool(const Release&)>& filter) = 0;
  // The newest revision of each release (record namespace and release name) among the records
  // List(nullptr) gives. A driver that can tell the newest from an object's labels decodes only
  // the records it returns.
  [[nodiscard]] virtual Result<std::vector<Release>> ListLatest();
  // Records whose decoded status is `status`. A driver may leave out records whose status label
  // says otherwise without decoding them: storage writes the label with the record.
  [[nodiscard]] virtual Result<std::vector<Release>> ListWithStatus(std::string_view status);
  // Records whose labels hold every given pair; none is ErrReleaseNotFound.
  [[nodiscard]] virtual Result<std::vector<Release>> Query(
      const std::map<std::string, std::string>& labels) = 0;
  [[nodiscard]] virtual Result<void> Create(const std::string& key, const Release& rel) = 0;
  // Replaces the whole record (and its labels).
  [[nodiscard]] virtual Result<void> Update(const std::string& key, const Release& rel) = 0;
  // Returns the record removed.
  [[nodiscard]] virtual Result<Release> Delete(const std::string& key) = 0;
};

// Helm's memory driver: namespace -> release name -> revisions. Reads look in the current
// namespace, or in all of them when it is empty (List and Query); Create and Update switch the
// current namespace to the release's ("default" when it has none), as Helm's does. Not
// thread-safe: one user at a time.
class MemoryDriver : public Driver {
 public:
  explicit MemoryDriver(std::string namespace_name = "default")
      : namespace_(std::move(namespace_name)) {}
  void SetNamespace(std::string ns) { namespace_ = std::move(ns); }

  std::string Name() const override { return "Memory"; }
  Result<Release> Get(const std::string& key) override;
  Result<std::vector<Release>> List(const std::function<bool(const Release&)>& filter) override;
  Result<std::vector<Release>> Query(const std::map<std::string, std::string>& labels) override;
  Result<void> Create(const std::string& key, const Release& rel) override;
  Result<void> Update(const std::string& key, const Release& rel) override;
  Result<Release> Delete(const std::string& key) override;

 private:
  struct Record {
    std::string key;
    std::map<std::string, std::string> labels;
    Release rel;
  };
  // The records of a release in a namespace; null when there are none.
  std::vector<Record>* Records(const std::string& ns, const std::string& name);

  std::string namespace_;
  // namespace -> release name -> records by revision
  std::map<std::string, std::map<std::string, std::vector<Record>>> cache_;
};

// Release records in Secrets (type helm.sh/release.v1) or ConfigMaps of one namespace, or of
// all namespaces when namespace_name is empty (reads only: a write then goes to the release's
// namespace). The client is borrowed and must outlive the driver; it is thread-safe, and so is
// the driver.
class KubeDriver : public Driver {
 public:
  enum class Kind { kSecret, kConfigMap };
  KubeDriver(Kind kind, kube::Client* client, std::string namespace_name);

  std::string Name() const override { return kind_ == Kind::kSecret ? "Secret" : "ConfigMap"; }
  Result<Release> Get(const std::string& key) override;
  Result<std::vector<Release>> List(const std::function<bool(const Release&)>& filter) override;
  // Picks each release's newest record by its name and version labels and decodes that one (an
  // older one when it does not decode). When an object lacks those labels, two objects claim
  // one revision, or a decoded record disagrees with its labels, every record is decoded. Like
  // Helm's own queries by label, it trusts the labels of the records it does not decode: an
  // older record labelled with a lower revision than its own is not seen.
  Result<std::vector<Release>> ListLatest() override;
  Result<std::vector<Release>> ListWithStatus(std::string_view status) override;
  Result<std::vector<Release>> Query(const std::map<std::string, std::string>& labels) override;
  Result<void> Create(const std::string& key, const Release& rel) override;
  Result<void> Update(const std::string& key, const Release& rel) override;
  Result<Release> Delete(const std::string& key) override;

  // The object Helm stores a release as: name `key`, namespace `namespace_name` (the release's
  // when empty), the labels `base` overlaid with the release's labels and then the system
  // labels, the encoded record, and for a Secret its type. Errors: a release without info,
  // encoding errors.
  [[nodiscard]] static Result<nlohmann::json> ReleaseObject(
      Kind kind, const std::string& namespace_name, const std::string& key, const Release& rel,
      const std::map<std::string, std::string>& base);

 private:
  // The records of the objects `selector` matches, less those that cannot be read. A failed
  // list is wrapped with `what`; with none_is_not_found, no matching object is
  // ErrReleaseNotFound.
  Result<std::vector<Release>> ListWithSelector(const std::string& selector,
                                                const std::string& what, bool none_is_not_found);
  // The record objects `selector` matches; a failed list is wrapped with `what`.
  Result<nlohmann::json> ListObjects(const std::string& selector, const std::string& what);
  // The records of `items` that decode, with all their labels.
  std::vector<Release> DecodeAll(const nlohmann::json& items) const;

  Kind kind_;
  kube::Client* client_;
  std::string namespace_;
};

// The driver HELM_DRIVER names: "", "secret", "secrets" -> Secrets; "configmap", "configmaps" ->
// ConfigMaps; "memory" -> a fresh memory store. Errors: "sql" ("the sql storage driver is not
// supported") and any other name ("unknown driver \"<name>\"").
[[nodiscard]] Result<std::unique_ptr<Driver>> NewDriver(std::string_view name, kube::Client* client,
                                                        const std::string& namespace_name);

}  // namespace zarn::helm
