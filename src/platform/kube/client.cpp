/*
 * Turns operations on unstructured objects into HTTP requests to the Kubernetes API server. Each
 * operation lets Resolve find the resource mapping and namespace, forms the path from them, and
 * hands the request to Call, which sends it through rest_ and prefixes errors with the operation's
 * `what` text. The namespace Resolve settles on goes into the path and, for create, update and
 * apply, into a copy of the body, so that the two agree. List repeats its call until the server
 * reports no further page.
 */
#include "platform/kube/client.h"

#include "platform/golang/url_escape.h"
#include "platform/kube/label_selector.h"

namespace zarn::kube {

namespace {

std::string Q(const std::string& s) {
  return golang::URLEscape(s, golang::URLEncoding::kQueryComponent);
}

// Text the server can read even when a string holds bytes that are not UTF-8.
std::string Dump(const nlohmann::json& j) {
  // The library's default handler would throw on such a string; this one writes U+FFFD for the bad
  // bytes.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Opens the query with '?', so anything added later, such as Apply's force, has to begin with '&'.
std::string WriteQuery(const std::string& field_manager, bool dry_run) {
  std::string q = "?fieldManager=" + Q(field_manager);
  if (dry_run) q += "&dryRun=All";
  return q;
}

// The object as sent: a namespaced target's namespace filled in.
nlohmann::json WithNamespace(const nlohmann::json& object, const std::string& namespace_name) {
  nlohmann::json body = object;
  if (!namespace_name.empty()) body["metadata"]["namespace"] = namespace_name;
  return body;
}

}  // namespace

// rest_ must stay declared before discovery_ in the class: members are built in declaration order,
// and discovery_ is given rest_.
Client::Client(std::shared_ptr<Transport> transport, std::string default_namespace)
    : rest_(std::move(transport)),
      discovery_(rest_),
      default_namespace_(default_namespace.empty() ? "default" : std::move(default_namespace)) {}

std::unique_ptr<Client> Client::FromConfig(const RestConfig& config, TransportLimits limits) {
  return std::make_unique<Client>(std::make_shared<CurlTransport>(config, limits),
                                  config.namespace_name);
}

// Checks the name first, so a nameless object fails without a discovery lookup. With the default
// namespace "dev", a namespaced kind whose ref has none gets "dev"; a cluster-scoped kind gets ""
// even if ref names one.
Result<Client::Target> Client::Resolve(const ObjectRef& ref, const std::string& what,
                                       bool needs_name) {
  if (needs_name && ref.name.empty()) {
    return std::unexpected(Errorf("{}: the object has no metadata.name", what));
  }
  auto mapping = discovery_.Map(ref.api_version, ref.kind);
  if (!mapping) return std::unexpected(PlainWrap(mapping.error(), what));
  Target t{*mapping, ""};
  if (mapping->namespaced) {
    t.namespace_name = ref.namespace_name.empty() ? default_namespace_ : ref.namespace_name;
  }
  return t;
}

Result<nlohmann::json> Client::Call(const std::string& what, HttpRequest request) const {
  auto out = rest_.Call(request);
  if (!out) return std::unexpected(PlainWrap(out.error(), what));
  return out;
}

Result<nlohmann::json> Client::Get(const ObjectRef& ref) {
  std::string what = "get " + ref.String();
  ZARN_ASSIGN_OR_RETURN(Target t, Resolve(ref, what));
  return Call(what, {.path = ResourcePath(t.mapping, t.namespace_name, ref.name)});
}

Result<nlohmann::json> Client::List(const std::string& api_version, const std::string& kind,
                                    const ListOptions& options) {
  ObjectRef ref{api_version, kind, options.namespace_name, ""};
  ZARN_ASSIGN_OR_RETURN(Target t, Resolve(ref, "list " + kind, /*needs_name=*/false));
  // Empty for all_namespaces and for cluster-scoped kinds alike, which also leaves the namespace
  // out of the error text.
  std::string ns = options.all_namespaces ? "" : t.namespace_name;
  std::string query = "?limit=500";
  if (!options.label_selector.empty()) {
    // Parsed just to report a bad selector before the list request goes out; what is sent is the
    // caller's text, escaped.
    auto selector = LabelSelector::Parse(options.label_selector);
    if (!selector) {
      return std::unexpected(
          PlainWrap(selector.error(), fmt::format("list {}: bad label selector", kind)));
    }
    query += "&labelSelector=" + Q(options.label_selector);
  }
  if (!options.field_selector.empty()) query += "&fieldSelector=" + Q(options.field_selector);
  std::string base = ResourcePath(t.mapping, ns);
  std::string what = "list " + t.mapping.resource + (ns.empty() ? "" : " in " + ns);
  nlohmann::json items = nlohmann::json::array();
  std::string cont;
  // Each round repeats the same limit and selectors with the token from the page before. An error
  // on a later page fails the whole call, and the items gathered so far are dropped.
  do {
    std::string path = base + query + (cont.empty() ? "" : "&continue=" + Q(cont));
    ZARN_ASSIGN_OR_RETURN(nlohmann::json page, Call(what, {.path = path}));
    // A page whose items are null or absent adds nothing, but its continue token is still
    // followed.
    if (auto it = page.find("items"); it != page.end() && it->is_array()) {
      for (auto& item : *it) {
        // Items of built-in lists come without apiVersion and kind.
        if (!item.contains("apiVersion")) item["apiVersion"] = t.mapping.GroupVersion();
        if (!item.contains("kind")) item["kind"] = t.mapping.kind;
        items.push_back(std::move(item));
      }
    }
    cont = StringAt(page, {"metadata", "continue"});
  } while (!cont.empty());
  return items;
}

Result<nlohmann::json> Client::Create(const nlohmann::json& object, const WriteOptions& options) {
  ObjectRef ref = RefOf(object);
  // Checked before discovery, since WithNamespace later writes into metadata and needs an object
  // there.
  if (!object.is_object() || !object.contains("metadata") || !object["metadata"].is_object()) {
    return std::unexpected(Errorf("create {}: the object has no metadata", ref.String()));
  }
  std::string what = "create " + ref.String();
  // The name may be missing, as the server can make one from metadata.generateName; the path
  // therefore stops at the collection.
  ZARN_ASSIGN_OR_RETURN(Target t, Resolve(ref, what, /*needs_name=*/false));
  return Call(what, {.method = "POST",
                     .path = ResourcePath(t.mapping, t.namespace_name) +
                             WriteQuery(options.field_manager, options.dry_run),
                     .content_type = "application/json",
                     .body = Dump(WithNamespace(object, t.namespace_name))});
}

Result<nlohmann::json> Client::Update(const nlohmann::json& object, const WriteOptions& options) {
  ObjectRef ref = RefOf(object);
  std::string what = "update " + ref.String();
  ZARN_ASSIGN_OR_RETURN(Target t, Resolve(ref, what));
  return Call(what, {.method = "PUT",
                     .path = ResourcePath(t.mapping, t.namespace_name, ref.name) +
                             WriteQuery(options.field_manager, options.dry_run),
                     .content_type = "application/json",
                     .body = Dump(WithNamespace(object, t.namespace_name))});
}

Result<nlohmann::json> Client::MergePatch(const ObjectRef& ref, const nlohmann::json& patch,
                                          const WriteOptions& options) {
  std::string what = "patch " + ref.String();
  ZARN_ASSIGN_OR_RETURN(Target t, Resolve(ref, what));
  // The patch goes out with no namespace filled in, since the path already names the target. In a
  // merge patch a null deletes its key: {"metadata":{"labels":{"a":null}}} removes the label a.
  return Call(what, {.method = "PATCH",
                     .path = ResourcePath(t.mapping, t.namespace_name, ref.name) +
                             WriteQuery(options.field_manager, options.dry_run),
                     .content_type = "application/merge-patch+json",
                     .body = Dump(patch)});
}

Result<nlohmann::json> Client::Apply(const nlohmann::json& object, const ApplyOptions& options) {
  ObjectRef ref = RefOf(object);
  std::string what = "apply " + ref.String();
  ZARN_ASSIGN_OR_RETURN(Target t, Resolve(ref, what));
  nlohmann::json body = WithNamespace(object, t.namespace_name);
  // WithNamespace adds nothing for a cluster-scoped target, but the caller's object may have
  // brought a namespace along; it is erased from the copy.
  if (t.namespace_name.empty() && body["metadata"].contains("namespace")) {
    body["metadata"].erase("namespace");
  }
  // The server refuses an apply that carries managedFields.
  body["metadata"].erase("managedFields");
  std::string query = WriteQuery(options.field_manager, options.dry_run);
  if (options.force) query += "&force=true";
  // This content type is what makes the PATCH a server-side apply. JSON also reads as YAML, so the
  // same dump serves.
  return Call(what, {.method = "PATCH",
                     .path = ResourcePath(t.mapping, t.namespace_name, ref.name) + query,
                     .content_type = "application/apply-patch+yaml",
                     .body = Dump(body)});
}

Result<void> Client::Delete(const ObjectRef& ref, const DeleteOptions& options) {
  std::string what = "delete " + ref.String();
  ZARN_ASSIGN_OR_RETURN(Target t, Resolve(ref, what));
  nlohmann::json body = nlohmann::json::object();
  if (!options.propagation_policy.empty()) body["propagationPolicy"] = options.propagation_policy;
  // The braces make a JSON array, ["All"], the form the Kubernetes delete body takes.
  if (options.dry_run) body["dryRun"] = {"All"};
  std::string path = ResourcePath(t.mapping, t.namespace_name, ref.name);
  if (options.dry_run) path += "?dryRun=All";
  // The server's reply is discarded; an error is passed on.
  ZARN_TRY(Call(
      what,
      {.method = "DELETE", .path = path, .content_type = "application/json", .body = Dump(body)}));
  return {};
}

}  // namespace zarn::kube
