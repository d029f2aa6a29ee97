#pragma once

// Object operations against the API server: get, list, create, update, merge patch, server-side
// apply and delete, each optionally as a server-side dry run. Objects are unstructured JSON;
// their apiVersion and kind are mapped to resource paths through discovery. A namespaced object
// without a namespace goes to the client's default namespace; a cluster-scoped one ignores any.
//
// Errors: the discovery errors for an unknown kind, and the REST errors (test them with
// IsStatus); every text names the operation's object and never a credential. Thread-safe.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/kube/discovery.h"
#include "platform/kube/kubeconfig.h"
#include "platform/kube/objects.h"
#include "platform/kube/rest_client.h"

namespace zarn::kube {

// The field manager of this product's writes.
inline constexpr const char* kFieldManager = "zarn-deployment-service";

struct WriteOptions {
  bool dry_run = false;  // dryRun=All: the server checks everything and stores nothing
  std::string field_manager = kFieldManager;
};

struct ApplyOptions {
  bool force = true;  // take over fields other managers own
  bool dry_run = false;
  std::string field_manager = kFieldManager;
};

struct DeleteOptions {
  std::string propagation_policy = "Background";  // Foreground, Orphan, or empty for the default
  bool dry_run = false;
};

struct ListOptions {
  std::string namespace_name;  // empty: the client's default namespace
  bool all_namespaces = false;
  std::string label_selector;  // text form; checked here before it is sent
  std::string field_selector;
};

class Client {
 public:
  Client(std::shared_ptr<Transport> transport, std::string default_namespace);
  // A client over libcurl for a loaded configuration.
  static std::unique_ptr<Client> FromConfig(const RestConfig& config, TransportLimits limits = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& default_namespace() const { return default_namespace_; }
  Discovery& discovery() { return discovery_; }
  const RestClient& rest() const { return rest_; }

  [[nodiscard]] Result<nlohmann::json> Get(const ObjectRef& ref);
  // The items, each with apiVersion and kind filled in; follows `continue` pages.
  [[nodiscard]] Result<nlohmann::json> List(const std::string& api_version, const std::string& kind,
                                            const ListOptions& options = {});
  [[nodiscard]] Result<nlohmann::json> Create(const nlohmann::json& object,
                                              const WriteOptions& options = {});
  // PUT of the whole object; with metadata.resourceVersion set the server refuses a stale one
  // (Conflict).
  [[nodiscard]] Result<nlohmann::json> Update(const nlohmann::json& object,
                                              const WriteOptions& options = {});
  [[nodiscard]] Result<nlohmann::json> MergePatch(const ObjectRef& ref, const nlohmann::json& patch,
                                                  const WriteOptions& options = {});
  // Server-side apply of a whole manifest: creates the object when it is missing.
  [[nodiscard]] Result<nlohmann::json> Apply(const nlohmann::json& object,
                                             const ApplyOptions& options = {});
  [[nodiscard]] Result<void> Delete(const ObjectRef& ref, const DeleteOptions& options = {});

 private:
  struct Target {
    ResourceMapping mapping;
    std::string namespace_name;  // empty for cluster-scoped
  };
  // `what` prefixes the errors; a named operation refuses an object without a name.
  [[nodiscard]] Result<Target> Resolve(const ObjectRef& ref, const std::string& what,
                                       bool needs_name = true);
  [[nodiscard]] Result<nlohmann::json> Call(const std::string& what, HttpRequest request) const;

  RestClient rest_;
  Discovery discovery_;
  std::string default_namespace_;
};

}  // namespace zarn::kube
