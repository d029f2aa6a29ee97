/*
 * Turns an object's apiVersion and kind into the REST resource that serves it, and builds URL
 * paths from such a mapping. Map splits the apiVersion and looks in cache_; on a miss Fetch calls
 * the server, ParseResourceList reduces the answer to mappings, and these replace the cached list.
 * Threads share cache_ and touch it only with mu_ held, while the network call runs with mu_
 * released. ServerGroupVersions asks the server on each call and leaves the cache alone.
 */
#include "platform/kube/discovery.h"

#include "platform/golang/url_escape.h"

namespace zarn::kube {

namespace {

// "apps/v1" gives {"apps", "v1"}; "v1" has no slash and gives {"", "v1"}, the empty group meaning
// the core API under /api.
std::pair<std::string, std::string> SplitAPIVersion(const std::string& api_version) {
  size_t slash = api_version.find('/');
  if (slash == std::string::npos) return {"", api_version};
  return {api_version.substr(0, slash), api_version.substr(slash + 1)};
}

std::string Escape(const std::string& s) {
  return golang::URLEscape(s, golang::URLEncoding::kPathSegment);
}

}  // namespace

// Group apps, version v1, resource deployments, namespace web, name api and subresource scale give
// /apis/apps/v1/namespaces/web/deployments/api/scale. Only the namespace and the name are escaped,
// so a subresource must already fit a URL.
std::string ResourcePath(const ResourceMapping& m, const std::string& namespace_name,
                         const std::string& name, const std::string& subresource) {
  std::string path = m.group.empty() ? "/api/" + m.version : "/apis/" + m.group + "/" + m.version;
  if (m.namespaced && !namespace_name.empty()) path += "/namespaces/" + Escape(namespace_name);
  path += "/" + m.resource;
  if (!name.empty()) path += "/" + Escape(name);
  if (!subresource.empty()) path += "/" + subresource;
  return path;
}

Result<std::vector<ResourceMapping>> ParseResourceList(const nlohmann::json& doc,
                                                       const std::string& group,
                                                       const std::string& version) {
  auto it = doc.find("resources");
  if (!doc.is_object() || it == doc.end() || !it->is_array()) {
    return std::unexpected(Errorf("the resource list of {} has no resources",
                                  group.empty() ? version : group + "/" + version));
  }
  std::vector<ResourceMapping> out;
  for (const auto& r : *it) {
    if (!r.is_object()) continue;
    std::string name = r.value("name", "");
    std::string kind = r.value("kind", "");
    // A name with a slash is a subresource. "pods/status" also carries the kind Pod, so if it were
    // kept, Map could return it in place of "pods".
    if (name.empty() || kind.empty() || name.find('/') != std::string::npos) continue;
    out.push_back({group, version, name, kind, r.value("namespaced", false)});
  }
  return out;
}

Result<std::vector<ResourceMapping>> Discovery::Fetch(const std::string& group,
                                                      const std::string& version) const {
  HttpRequest req{.path = group.empty() ? "/api/" + version : "/apis/" + group + "/" + version};
  ZARN_ASSIGN_OR_RETURN(nlohmann::json doc, rest_.Call(req));
  return ParseResourceList(doc, group, version);
}

Result<ResourceMapping> Discovery::Map(const std::string& api_version, const std::string& kind) {
  auto [group, version] = SplitAPIVersion(api_version);
  auto no_match = [&](Error cause) {
    std::string text =
        fmt::format("no matches for kind \"{}\" in version \"{}\"", kind, api_version);
    return cause ? PlainWrap(std::move(cause), text) : PlainError(text);
  };
  if (version.empty() || kind.empty()) {
    return std::unexpected(
        Errorf("an object needs apiVersion and kind (got \"{}\", \"{}\")", api_version, kind));
  }
  std::string key = group.empty() ? version : group + "/" + version;
  {
    // The enclosing block releases the lock before the fetch. The second lock_guard further down
    // takes the same non-recursive mutex, so holding it on would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      for (const auto& m : it->second) {
        if (m.kind == kind) return m;
      }
    }
  }
  // Not cached, or cached without the kind: fetch once more. Fetched without the lock: a slow
  // server must not hold other threads' cached look-ups.
  auto list = Fetch(group, version);
  if (!list) {
    // Only a 404 means that the group-version is unknown. Other failures pass through unchanged,
    // so a transport error is not reported as a missing kind.
    if (IsStatus(list.error(), StatusReason::kNotFound)) {
      return std::unexpected(no_match(list.error()));
    }
    return std::unexpected(list.error());
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces the old list whole; when two threads miss together, both fetch and the later store
  // wins. The reference is good only under the lock, since Invalidate may destroy the vector.
  std::vector<ResourceMapping>& cached = cache_[key] = std::move(*list);
  for (const auto& m : cached) {
    if (m.kind == kind) return m;
  }
  return std::unexpected(no_match(Error()));
}

Result<std::vector<std::string>> Discovery::ServerGroupVersions() const {
  std::vector<std::string> out;
  auto core = rest_.Call({.path = "/api"});
  // A 404 on /api just adds no core versions, whereas any failure of /apis below ends the method.
  if (core) {
    if (auto it = core->find("versions"); it != core->end() && it->is_array()) {
      for (const auto& v : *it) {
        if (v.is_string()) out.push_back(v.get<std::string>());
      }
    }
  } else if (!IsStatus(core.error(), StatusReason::kNotFound)) {
    return std::unexpected(core.error());
  }
  auto groups = rest_.Call({.path = "/apis"});
  if (!groups) {
    return std::unexpected(PlainWrap(groups.error(), "couldn't get current server API group list"));
  }
  if (auto it = groups->find("groups"); it != groups->end() && it->is_array()) {
    for (const auto& g : *it) {
      if (auto vs = g.find("versions"); vs != g.end() && vs->is_array()) {
        for (const auto& v : *vs) out.push_back(v.value("groupVersion", ""));
      }
    }
  }
  return out;
}

void Discovery::Invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  cache_.clear();
}

}  // namespace zarn::kube
