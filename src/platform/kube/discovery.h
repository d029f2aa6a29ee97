#pragma once

// Discovery and the kind-to-resource mapper. Resource lists are fetched per group-version
// (GET /api/v1, /apis/<group>/<version>) on first use and cached; a kind missing from a cached
// list triggers one re-fetch, so a custom resource whose definition was just created is found.
// Thread-safe.
//
// Errors: `no matches for kind "X" in version "g/v"` (the group-version is unknown to the server
// or does not serve the kind, wrapping the NotFound status when the server answered 404), and the
// transport's errors.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/kube/rest_client.h"

namespace zarn::kube {

struct ResourceMapping {
  std::string group;
  std::string version;
  std::string resource;  // plural, e.g. "deployments"
  std::string kind;
  bool namespaced = false;

  std::string GroupVersion() const { return group.empty() ? version : group + "/" + version; }
};

// The URL path of a collection (empty name) or an object, optionally a subresource. A cluster-
// scoped mapping ignores the namespace; an empty namespace on a namespaced mapping gives the
// all-namespaces collection.
std::string ResourcePath(const ResourceMapping& mapping, const std::string& namespace_name,
                         const std::string& name = "", const std::string& subresource = "");

// The resources of one APIResourceList document (subresources left out).
[[nodiscard]] Result<std::vector<ResourceMapping>> ParseResourceList(const nlohmann::json& doc,
                                                                     const std::string& group,
                                                                     const std::string& version);

class Discovery {
 public:
  explicit Discovery(const RestClient& rest) : rest_(rest) {}

  [[nodiscard]] Result<ResourceMapping> Map(const std::string& api_version,
                                            const std::string& kind);
  // Every group-version the server serves: /api's versions, then /apis' groups in order.
  [[nodiscard]] Result<std::vector<std::string>> ServerGroupVersions() const;
  // Forgets every cached list.
  void Invalidate();

 private:
  [[nodiscard]] Result<std::vector<ResourceMapping>> Fetch(const std::string& group,
                                                           const std::string& version) const;

  const RestClient& rest_;
  std::mutex mu_;
  std::map<std::string, std::vector<ResourceMapping>> cache_;  // by group-version; guarded by mu_
};

}  // namespace zarn::kube
