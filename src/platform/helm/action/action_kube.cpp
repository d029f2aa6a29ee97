/*
 * Does the cluster and record work behind the release actions. RenderChart turns a chart into a
 * manifest, hooks and notes; BuildResources turns manifest text into objects with resolved
 * references, which the create, update, delete and wait functions then take. ExecHooks builds on
 * the same functions to run each hook, saving the release as it goes. Object references have to
 * come from BuildResources, since its namespace rules make the keys of two manifests comparable.
 * Progress goes to the configuration's log, and the release records are read and written through
 * its storage.
 */
#include "platform/helm/action/action_kube.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <ranges>
#include <set>
#include <thread>

#include "platform/golang/time_duration.h"
#include "platform/helm/chart/dependencies.h"
#include "platform/helm/chart/engine.h"
#include "platform/helm/chart/manifests.h"
#include "platform/helm/chart/schema.h"
#include "platform/helm/chart/values.h"
#include "platform/json/unmarshal.h"
#include "platform/kube/client.h"
#include "platform/kube/wait.h"

namespace zarn::helm::action {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

bool IsNotFound(const Error& e) { return kube::IsStatus(e, kube::StatusReason::kNotFound); }

// DurationString counts in nanoseconds; without the cast, five minutes (300000 ms) would be
// printed as 300000 ns.
std::string DurationText(std::chrono::milliseconds d) {
  return golang::DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// lookup's answer: the object, the list of matches, or an empty map when there is none.
Result<value::Value> Lookup(kube::Client& client, const std::string& api_version,
                            const std::string& kind, const std::string& ns,
                            const std::string& name) {
  Result<json> got;
  // An empty name asks for a list, and an empty namespace then widens it to all namespaces. With a
  // name, the namespace is passed on as given.
  if (name.empty()) {
    kube::ListOptions lo;
    lo.namespace_name = ns;
    lo.all_namespaces = ns.empty();
    got = client.List(api_version, kind, lo);
    // List yields the bare items; wrapping them gives templates a List object with an items field
    // to range over.
    if (got) got = json{{"apiVersion", "v1"}, {"kind", "List"}, {"items", *got}};
  } else {
    got = client.Get({api_version, kind, ns, name});
  }
  if (!got) {
    // A missing object is no error, so a template can test the result for emptiness. Other
    // failures do stop the render.
    if (IsNotFound(got.error())) return value::Value::NewMap();
    return std::unexpected(got.error());
  }
  ::zarn::json::Decoded d = ::zarn::json::Unmarshal(got->dump(), ::zarn::json::Into::kMap);
  // Dumping the answer to text and decoding it again converts it to the value type that templates
  // read.
  if (d.error) return std::unexpected(d.error);
  return d.value;
}

// Copies what the chart declares; last_run keeps its default until ExecHooks runs the hook.
Hook ToReleaseHook(const HookManifest& h) {
  Hook out;
  out.name = h.name;
  out.kind = h.kind;
  out.path = h.path;
  out.manifest = h.manifest;
  out.events = h.events;
  out.weight = h.weight;
  out.delete_policies = h.delete_policies;
  return out;
}

std::string ResourceString(const kube::ObjectRef& ref) {
  return fmt::format("{} \"{}\" in namespace \"{}\"", ref.kind, ref.name, ref.namespace_name);
}

// Returns the problem as text, or an empty string when the key holds the wanted value. A map that
// is not an object counts as lacking the key, and a value that is not a string is compared by its
// JSON text, so the number 5 reads as "5".
std::string RequireValue(const json& map, const std::string& key, const std::string& want) {
  const json* v = map.is_object() && map.contains(key) ? &map[key] : nullptr;
  if (v == nullptr) return fmt::format("missing key \"{}\": must be set to \"{}\"", key, want);
  std::string actual = v->is_string() ? v->get<std::string>() : v->dump();
  if (actual != want) {
    return fmt::format("key \"{}\" must equal \"{}\": current value is \"{}\"", key, want, actual);
  }
  return "";
}

// Checks the managed-by label and both release annotations without stopping at the first mismatch,
// so the message names each problem. Every entry brings its own leading "; ", which is why the
// prefix is joined on without a separator: "invalid ownership metadata; label validation error:
// ...". Empty means the release owns the object.
std::string CheckOwnership(const json& existing, const std::string& name, const std::string& ns) {
  json labels = json::object();
  json annos = json::object();
  if (const json* l = kube::Find(existing, {"metadata", "labels"})) labels = *l;
  if (const json* a = kube::Find(existing, {"metadata", "annotations"})) annos = *a;
  std::string err;
  auto add = [&](const std::string& prefix, const std::string& e) {
    if (!e.empty()) err += "; " + prefix + ": " + e;
  };
  add("label validation error", RequireValue(labels, kManagedByLabel, kManagedByHelm));
  add("annotation validation error", RequireValue(annos, kReleaseNameAnnotation, name));
  add("annotation validation error", RequireValue(annos, kReleaseNamespaceAnnotation, ns));
  return err.empty() ? "" : "invalid ownership metadata" + err;
}

// The fields of `modified` whose values differ from `live`, objects compared key by key.
json AddsAndChanges(const json& live, const json& modified) {
  // Keys found only in live are ignored, so defaults and fields set by others survive. With live
  // {replicas: 3, image: a} and modified {image: b}, the result is {image: b}.
  json out = json::object();
  for (const auto& [k, v] : modified.items()) {
    auto it = live.find(k);
    if (it == live.end()) {
      out[k] = v;
    } else if (v.is_object() && it->is_object()) {
      json sub = AddsAndChanges(*it, v);
      // Leaving out empty sub-objects keeps the whole result empty when nothing differs, which
      // PatchOrReplace relies on to skip the request.
      if (!sub.empty()) out[k] = std::move(sub);
    } else if (*it != v) {
      // Lists end up here and are sent whole, because a merge patch cannot change single list
      // elements.
      out[k] = v;
    }
  }
  return out;
}

// Null for every field `original` set and `modified` dropped, into `patch`.
void AddDeletions(const json& original, const json& modified, json& patch) {
  // Compares the two manifests and never looks at the live object: original {a: 1, b: 2} and
  // modified {a: 1} give {b: null}, and null in a merge patch removes the field. A field that
  // neither manifest sets is left alone.
  for (const auto& [k, v] : original.items()) {
    auto it = modified.find(k);
    if (it == modified.end()) {
      patch[k] = nullptr;
    } else if (v.is_object() && it->is_object()) {
      // Starts from what AddsAndChanges already put under this key; a fresh object would overwrite
      // those changes when it is stored back.
      json sub = patch.contains(k) && patch[k].is_object() ? patch[k] : json::object();
      AddDeletions(v, *it, sub);
      if (!sub.empty()) patch[k] = std::move(sub);
    }
  }
}

Result<void> PatchOrReplace(const ActionConfig& cfg, const Resource& original,
                            const Resource& target, const json& live, bool force) {
  kube::Client& client = *cfg.client;
  if (force) {
    json obj = target.object;
    // Carrying the live resourceVersion makes the server refuse the PUT if the object changed
    // since it was read.
    obj["metadata"]["resourceVersion"] = kube::StringAt(live, {"metadata", "resourceVersion"});
    if (auto r = client.Update(obj); !r) {
      return std::unexpected(PlainWrap(r.error(), "failed to replace object"));
    }
    Logf(cfg, "Replaced \"{}\" with kind {} for kind {}", target.ref.name, target.ref.kind,
         target.ref.kind);
    return {};
  }
  json patch = AddsAndChanges(live, target.object);
  // Runs second because it merges into the patch. For objects adopted by an install, original
  // equals target, so it adds no nulls.
  AddDeletions(original.object, target.object, patch);
  if (patch.empty()) {
    Logf(cfg, "Looks like there are no changes for {} \"{}\"", target.ref.kind, target.ref.name);
    return {};
  }
  Logf(cfg, "Patch {} \"{}\" in namespace {}", target.ref.kind, target.ref.name,
       target.ref.namespace_name);
  if (auto r = client.MergePatch(target.ref, patch); !r) {
    return std::unexpected(PlainWrap(r.error(), fmt::format("cannot patch \"{}\" with kind {}",
                                                            target.ref.name, target.ref.kind)));
  }
  return {};
}

bool HasPolicy(const Hook& h, std::string_view policy) {
  return std::find(h.delete_policies.begin(), h.delete_policies.end(), policy) !=
         h.delete_policies.end();
}

Result<void> DeleteHookByPolicy(const ActionConfig& cfg, const Hook& h, std::string_view policy,
                                std::chrono::milliseconds timeout) {
  // A CRD hook is never deleted, whatever its policies, since removing a CRD also removes all its
  // custom resources.
  if (h.kind == "CustomResourceDefinition" || !HasPolicy(h, policy)) return {};
  auto resources = BuildResources(*cfg.client, h.manifest, "");
  if (!resources) {
    return std::unexpected(PlainWrap(
        resources.error(), "unable to build kubernetes object for deleting hook " + h.path));
  }
  // Objects that are already gone are not errors here, so the deletion before a hook's very first
  // run succeeds.
  std::vector<Error> errs = DeleteResources(cfg, *resources);
  if (!errs.empty()) return std::unexpected(PlainError(JoinErrors(errs)));
  std::vector<kube::ObjectRef> refs;
  for (const Resource& r : *resources) refs.push_back(r.ref);
  kube::WaitOptions wo;
  wo.timeout = timeout;
  wo.poll_interval = cfg.poll_interval;
  // Deletion in Kubernetes can finish after the request returns. Waiting keeps the following
  // create of the same name from hitting the old object.
  return kube::WaitForDeleted(*cfg.client, refs, wo);
}

// Until a hook's Job completes or its Pod succeeds; other kinds are done once created.
Result<void> WatchUntilReady(const ActionConfig& cfg, const ResourceList& resources,
                             std::chrono::milliseconds timeout) {
  // One deadline covers all resources of the hook together, not each one separately.
  auto deadline = Clock::now() + timeout;
  for (const Resource& r : resources) {
    if (r.ref.kind != "Job" && r.ref.kind != "Pod") continue;
    Logf(cfg, "Watching for changes to {} {} with timeout of {}", r.ref.kind, r.ref.name,
         DurationText(timeout));
    for (;;) {
      ZARN_ASSIGN_OR_RETURN(json live, cfg.client->Get(r.ref));
      if (r.ref.kind == "Job") {
        const json* conds = kube::Find(live, {"status", "conditions"});
        bool done = false;
        if (conds != nullptr && conds->is_array()) {
          for (const json& c : *conds) {
            // A condition counts only while its status is "True"; a listed "Complete" or "Failed"
            // with another status means nothing yet.
            if (kube::StringAt(c, {"status"}) != "True") continue;
            std::string type = kube::StringAt(c, {"type"});
            if (type == "Complete") done = true;
            if (type == "Failed") {
              return std::unexpected(
                  Errorf("job {} failed: {}", r.ref.name, kube::StringAt(c, {"reason"})));
            }
          }
        }
        if (done) break;
      } else {
        std::string phase = kube::StringAt(live, {"status", "phase"});
        if (phase == "Succeeded") {
          Logf(cfg, "Pod {} succeeded", r.ref.name);
          break;
        }
        if (phase == "Failed") return std::unexpected(Errorf("pod {} failed", r.ref.name));
      }
      // The deadline is tested after looking at the object, so even a zero timeout gets one look,
      // and a finished Job or Pod wins over an expired deadline.
      if (Clock::now() >= deadline) return std::unexpected(ErrWaitTimeout());
      std::this_thread::sleep_for(cfg.poll_interval);
    }
  }
  return {};
}

}  // namespace

std::string JoinErrors(const std::vector<Error>& errs) {
  std::string out;
  for (const Error& e : errs) out += (out.empty() ? "" : "; ") + e.Text();
  return out;
}

// Identifies an object across manifests, as in "v1/ConfigMap/default/web". Objects without a
// namespace leave that part empty: "v1/Namespace//web". It works for matching because
// BuildResources has already filled in or cleared the namespace.
std::string ObjectKey(const kube::ObjectRef& ref) {
  return ref.api_version + "/" + ref.kind + "/" + ref.namespace_name + "/" + ref.name;
}

// Asks for the server version, then the group versions, then the resources of each group version.
// That takes one request per group version, which is why actions go through CachedCapabilities.
// Any failing request fails the whole call, so a partial list is never returned.
Result<Capabilities> ClusterCapabilities(kube::Client& client) {
  kube::HttpRequest req;
  req.path = "/version";
  auto version = client.rest().Call(req);
  if (!version) {
    return std::unexpected(
        PlainWrap(version.error(), "could not get server version from Kubernetes"));
  }
  Capabilities caps;
  caps.kube_version.version = kube::StringAt(*version, {"gitVersion"});
  caps.kube_version.major = kube::StringAt(*version, {"major"});
  caps.kube_version.minor = kube::StringAt(*version, {"minor"});
  auto gvs = client.discovery().ServerGroupVersions();
  if (!gvs) {
    return std::unexpected(PlainWrap(gvs.error(), "could not get apiVersions from Kubernetes"));
  }
  // As Helm's version set: each group version, then "group/version/Kind" for its kinds, once.
  std::set<std::string> seen;
  for (const std::string& gv : *gvs) {
    if (seen.insert(gv).second) caps.api_versions.push_back(gv);
    // "apps/v1" splits into group "apps" and version "v1" and is listed at /apis/apps/v1. The core
    // group has no slash: "v1" gives an empty group and /api/v1.
    size_t slash = gv.find('/');
    std::string group = slash == std::string::npos ? "" : gv.substr(0, slash);
    std::string version = slash == std::string::npos ? gv : gv.substr(slash + 1);
    kube::HttpRequest list_req;
    list_req.path = group.empty() ? "/api/" + version : "/apis/" + gv;
    auto doc = client.rest().Call(list_req);
    if (!doc) {
      return std::unexpected(PlainWrap(doc.error(), "could not get apiVersions from Kubernetes"));
    }
    auto resources = kube::ParseResourceList(*doc, group, version);
    if (!resources) {
      return std::unexpected(
          PlainWrap(resources.error(), "could not get apiVersions from Kubernetes"));
    }
    for (const kube::ResourceMapping& m : *resources) {
      std::string id = gv + "/" + m.kind;
      if (seen.insert(id).second) caps.api_versions.push_back(id);
    }
  }
  caps.helm_version = DefaultHelmVersion();
  return caps;
}

// The cache is filled only on success, so a failed read is tried again by the next call. Callers
// get a copy and can change it without touching the cache.
Result<Capabilities> CachedCapabilities(ActionConfig& cfg) {
  if (!cfg.capabilities) {
    ZARN_ASSIGN_OR_RETURN(Capabilities caps, ClusterCapabilities(*cfg.client));
    cfg.capabilities = std::move(caps);
  }
  return *cfg.capabilities;
}

Result<RenderOutput> RenderChart(const RenderInput& in) {
  const Chart& chart = *in.chart;
  // User values are merged with the chart's defaults first, so the schema judges the values the
  // templates will really see.
  ZARN_ASSIGN_OR_RETURN(value::Value coalesced, CoalesceValues(chart, in.values));
  ZARN_TRY(ValidateAgainstSchema(chart, coalesced));
  const std::string& constraint = chart.metadata.kube_version;
  // Checked before rendering, so an unsuitable cluster gives this message and not a template
  // error. A chart without a constraint fits any version.
  if (!constraint.empty() && !IsCompatibleRange(constraint, in.caps.kube_version.version)) {
    return std::unexpected(
        Errorf("chart requires kubeVersion: {} which is incompatible with Kubernetes {}",
               constraint, in.caps.kube_version.version));
  }
  RenderValues rv{
      coalesced,
      RenderRelease{in.name, in.namespace_name, in.revision, !in.is_upgrade, in.is_upgrade},
      in.caps};
  EngineOptions eo;
  if (in.lookup != nullptr) {
    kube::Client* client = in.lookup;
    eo.lookup = [client](const std::string& av, const std::string& kind, const std::string& ns,
                         const std::string& name) { return Lookup(*client, av, kind, ns, name); };
  }
  ZARN_ASSIGN_OR_RETURN(auto files, Render(chart, rv, eo));

  RenderOutput out;
  const std::string root_notes = chart.metadata.name + "/templates/NOTES.txt";
  for (auto it = files.begin(); it != files.end();) {
    // Notes are plain text and must be gone before SortManifests reads the files as manifests. For
    // a chart named web, web/templates/NOTES.txt becomes the release notes, while
    // web/charts/db/templates/NOTES.txt is dropped.
    if (it->first.ends_with("NOTES.txt")) {
      if (it->first == root_notes) out.notes = it->second;
      it = files.erase(it);
    } else {
      ++it;
    }
  }
  // Hooks are split off here, so they do not appear in the release manifest and are not created
  // with the ordinary objects; ExecHooks handles them.
  ZARN_ASSIGN_OR_RETURN(SortedManifests sorted, SortManifests(files, InstallOrder()));
  for (const HookManifest& h : sorted.hooks) out.hooks.push_back(ToReleaseHook(h));
  out.manifest = ReleaseManifest(sorted.manifests);
  return out;
}

// Splits a manifest into documents and pairs each object with its reference, in manifest order. An
// empty owner_name leaves labels and annotations alone, as for hooks and CRDs. The first document
// that cannot be parsed or mapped fails the whole call, so callers never act on part of a
// manifest.
Result<ResourceList> BuildResources(kube::Client& client, std::string_view manifest,
                                    const std::string& namespace_name,
                                    const std::string& owner_name) {
  ResourceList out;
  for (const std::string& doc : SplitManifests(manifest)) {
    auto obj = kube::ObjectFromYAML(doc);
    if (!obj) {
      // Documents that hold only comments are no objects.
      bool blank = true;
      for (std::string_view line : std::views::split(doc, '\n') | std::views::transform([](auto r) {
                                     return std::string_view(r.begin(), r.end());
                                   })) {
        size_t p = line.find_first_not_of(" \t\r");
        // A single line with something other than white space or a comment makes the parse error a
        // real one.
        if (p != std::string_view::npos && line[p] != '#') blank = false;
      }
      if (blank) continue;
      return std::unexpected(obj.error());
    }
    if (!obj->is_object()) continue;
    kube::ObjectRef ref = kube::RefOf(*obj);
    // The server's discovery decides whether a kind is namespaced, so a kind it does not serve yet
    // ends in an error here.
    ZARN_ASSIGN_OR_RETURN(kube::ResourceMapping mapping,
                          client.discovery().Map(ref.api_version, ref.kind));
    if (mapping.namespaced) {
      if (ref.namespace_name.empty()) {
        // The manifest's own namespace wins, then the caller's, then the client's default. The
        // choice is written into both the reference and the object, so the two agree.
        ref.namespace_name = namespace_name.empty() ? client.default_namespace() : namespace_name;
      }
      (*obj)["metadata"]["namespace"] = ref.namespace_name;
    } else {
      ref.namespace_name.clear();
    }
    if (!owner_name.empty()) {
      json& meta = (*obj)["metadata"];
      // Indexing creates a missing entry as null, so this covers both absent and malformed labels.
      // Existing labels stay, and only the ownership keys are overwritten.
      if (!meta["labels"].is_object()) meta["labels"] = json::object();
      if (!meta["annotations"].is_object()) meta["annotations"] = json::object();
      meta["labels"][kManagedByLabel] = kManagedByHelm;
      meta["annotations"][kReleaseNameAnnotation] = owner_name;
      // This is the release's namespace, even for an object that lives in another one;
      // CheckOwnership compares against the same value.
      meta["annotations"][kReleaseNamespaceAnnotation] = namespace_name;
    }
    out.push_back({std::move(*obj), std::move(ref)});
  }
  return out;
}

// Returns the resources that already exist and carry this release's ownership metadata; absent
// ones are left out, to be created. The first object that belongs to someone else stops the check.
// It only reads, which lets dry runs use it.
Result<ResourceList> ExistingResourceConflict(kube::Client& client, const ResourceList& resources,
                                              const std::string& name,
                                              const std::string& namespace_name) {
  ResourceList adopt;
  for (const Resource& r : resources) {
    auto existing = client.Get(r.ref);
    if (!existing) {
      if (IsNotFound(existing.error())) continue;
      return std::unexpected(
          PlainWrap(existing.error(),
                    "could not get information about the resource " + ResourceString(r.ref)));
    }
    std::string err = CheckOwnership(*existing, name, namespace_name);
    if (!err.empty()) {
      return std::unexpected(Errorf("{} exists and cannot be imported into the current release: {}",
                                    ResourceString(r.ref), err));
    }
    // Keeps the object from the new manifest, not the live one, so UpdateResources later sees no
    // dropped fields for it.
    adopt.push_back(r);
  }
  return adopt;
}

// Stops at the first failure, which includes an object that already exists. Those created before
// it stay.
Result<void> CreateResources(const ActionConfig& cfg, const ResourceList& resources) {
  Logf(cfg, "creating {} resource(s)", resources.size());
  for (const Resource& r : resources) ZARN_TRY(cfg.client->Create(r.object));
  return {};
}

// Brings the cluster from current to target in two passes: first each target object is created or
// changed, then objects found only in current are deleted. The deletions come last and are reached
// only when every update worked, so a failed upgrade does not also remove old objects.
Result<UpdateResult> UpdateResources(const ActionConfig& cfg, const ResourceList& current,
                                     const ResourceList& target, bool force) {
  Logf(cfg, "checking {} resources for changes", target.size());
  UpdateResult res;
  std::map<std::string, const Resource*> originals;
  // The map points into current, which outlives it; no element is copied.
  for (const Resource& r : current) originals[ObjectKey(r.ref)] = &r;
  std::set<std::string> target_keys;
  std::vector<std::string> errors;
  for (const Resource& t : target) {
    target_keys.insert(ObjectKey(t.ref));
    auto live = cfg.client->Get(t.ref);
    if (!live) {
      if (!IsNotFound(live.error())) {
        return std::unexpected(
            PlainWrap(live.error(), "could not get information about the resource"));
      }
      // Absence in the cluster is what counts: an object from the previous manifest that was
      // deleted by hand is created again.
      if (auto c = cfg.client->Create(t.object); !c) {
        return std::unexpected(PlainWrap(c.error(), "failed to create resource"));
      }
      Logf(cfg, "Created a new {} called \"{}\" in {}", t.ref.kind, t.ref.name,
           t.ref.namespace_name);
      res.created.push_back(t);
      continue;
    }
    auto orig = originals.find(ObjectKey(t.ref));
    if (orig == originals.end()) {
      // The object is live but was not in current, so there is no earlier manifest to compare
      // with, and it is left untouched.
      return std::unexpected(Errorf("no {} with the name \"{}\" found", t.ref.kind, t.ref.name));
    }
    if (auto r = PatchOrReplace(cfg, *orig->second, t, *live, force); !r) {
      Logf(cfg, "error updating the resource \"{}\":\n\t {}", t.ref.name, r.error().Text());
      // A failed change does not stop the loop, so the remaining objects are still attempted. All
      // texts are then joined: "first && second".
      errors.push_back(r.error().Text());
      continue;
    }
    res.updated.push_back(t);
  }
  if (!errors.empty()) {
    std::string text;
    for (const std::string& e : errors) text += (text.empty() ? "" : " && ") + e;
    return std::unexpected(PlainError(text));
  }
  for (const Resource& c : current) {
    if (target_keys.contains(ObjectKey(c.ref))) continue;
    Logf(cfg, "Deleting {} \"{}\" in namespace {}...", c.ref.kind, c.ref.name,
         c.ref.namespace_name);
    auto live = cfg.client->Get(c.ref);
    if (!live) {
      Logf(cfg, "Unable to get obj \"{}\", err: {}", c.ref.name, live.error().Text());
      continue;
    }
    // The policy is read from the live object, so an annotation added in the cluster also protects
    // it. From this pass on, problems are logged and do not fail the update.
    if (HasKeepPolicy(*live)) {
      Logf(cfg, "Skipping delete of \"{}\" due to annotation [{}=keep]", c.ref.name,
           kResourcePolicyAnnotation);
      continue;
    }
    if (auto d = cfg.client->Delete(c.ref); !d && !IsNotFound(d.error())) {
      Logf(cfg, "Failed to delete \"{}\", err: {}", c.ref.name, d.error().Text());
      continue;
    }
    res.deleted.push_back(c);
  }
  return res;
}

// Tries every resource and returns the errors of those that failed; one already gone counts as
// deleted. It does not wait until the objects disappear, so callers that need that must wait
// themselves.
std::vector<Error> DeleteResources(const ActionConfig& cfg, const ResourceList& resources) {
  std::vector<Error> errs;
  for (const Resource& r : resources) {
    Logf(cfg, "Starting delete for \"{}\" {}", r.ref.name, r.ref.kind);
    auto d = cfg.client->Delete(r.ref);
    if (d) continue;
    if (IsNotFound(d.error())) {
      Logf(cfg, "Ignoring delete failure for \"{}\" {}: {}", r.ref.name, r.ref.kind,
           d.error().Text());
      continue;
    }
    errs.push_back(d.error());
  }
  return errs;
}

bool HasKeepPolicy(const json& object) {
  std::string policy =
      kube::StringAt(object, {"metadata", "annotations", kResourcePolicyAnnotation});
  auto b = policy.find_first_not_of(" \t\n\r");
  if (b == std::string::npos) return false;
  // For " Keep ", b is 1 and the last non-blank position 4, which gives length 4, "Keep"; lowering
  // the case then makes it match.
  policy = policy.substr(b, policy.find_last_not_of(" \t\n\r") - b + 1);
  std::transform(policy.begin(), policy.end(), policy.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return policy == "keep";
}

// Runs the release's hooks for one event, one after another, stopping at the first failure. The
// release must already be stored, because progress is saved by updating its record. The list holds
// pointers into rel.hooks, so last_run changes land in the release itself and rel.hooks must not
// be resized meanwhile.
Result<void> ExecHooks(const ActionConfig& cfg, Release& rel, std::string_view event,
                       std::chrono::milliseconds timeout) {
  std::vector<Hook*> run;
  for (Hook& h : rel.hooks) {
    if (std::find(h.events.begin(), h.events.end(), event) != h.events.end()) run.push_back(&h);
  }
  // Lower weights run first and equal weights go by name: weight -5 comes before 0, and at 0 "a"
  // before "b".
  std::stable_sort(run.begin(), run.end(), [](const Hook* a, const Hook* b) {
    return a->weight != b->weight ? a->weight < b->weight : a->name < b->name;
  });
  for (Hook* h : run) {
    // The default is written into the hook, so it is also stored with the release.
    if (h->delete_policies.empty()) h->delete_policies = {"before-hook-creation"};
    ZARN_TRY(DeleteHookByPolicy(cfg, *h, "before-hook-creation", timeout));
    auto resources = BuildResources(*cfg.client, h->manifest, rel.namespace_name);
    if (!resources) {
      return std::unexpected(PlainWrap(
          resources.error(),
          fmt::format("unable to build kubernetes object for {} hook {}", event, h->path)));
    }
    // Saved before anything is created, so the record shows the hook as running even if the
    // process dies. The later phases are set in memory only and reach the store with the next
    // RecordRelease.
    h->last_run = HookExecution{golang::Time::Now(), golang::Time(), "Running"};
    RecordRelease(cfg, rel);
    h->last_run.phase = "Unknown";
    if (auto c = CreateResources(cfg, *resources); !c) {
      h->last_run.completed_at = golang::Time::Now();
      h->last_run.phase = "Failed";
      return std::unexpected(
          PlainWrap(c.error(), fmt::format("warning: Hook {} {} failed", event, h->path)));
    }
    auto watched = WatchUntilReady(cfg, *resources, timeout);
    h->last_run.completed_at = golang::Time::Now();
    if (!watched) {
      h->last_run.phase = "Failed";
      ZARN_TRY(DeleteHookByPolicy(cfg, *h, "hook-failed", timeout));
      return std::unexpected(watched.error());
    }
    h->last_run.phase = "Succeeded";
  }
  // Done after the whole loop, so hooks that succeeded stay in the cluster when a later one fails.
  for (Hook* h : run) ZARN_TRY(DeleteHookByPolicy(cfg, *h, "hook-succeeded", timeout));
  return {};
}

Result<void> WaitResources(const ActionConfig& cfg, const ResourceList& resources,
                           std::chrono::milliseconds timeout, bool wait_for_jobs) {
  Logf(cfg, "beginning wait for {} resources with timeout of {}", resources.size(),
       DurationText(timeout));
  std::vector<kube::ObjectRef> refs;
  for (const Resource& r : resources) refs.push_back(r.ref);
  kube::WaitOptions wo;
  wo.timeout = timeout;
  wo.poll_interval = cfg.poll_interval;
  wo.wait_for_jobs = wait_for_jobs;
  // Calling an empty std::function throws, so the forwarding callback is set only when a log
  // exists. It refers to cfg, which outlives the wait.
  if (cfg.log) wo.log = [&cfg](std::string_view line) { cfg.log(line); };
  return kube::WaitForReady(*cfg.client, refs, wo);
}

std::vector<Release> SortedHistory(Storage& storage, const std::string& name) {
  auto h = storage.History(name);
  if (!h) return {};
  std::vector<Release> out = std::move(*h);
  // Oldest first, so callers can take back() as the latest revision.
  std::stable_sort(out.begin(), out.end(),
                   [](const Release& a, const Release& b) { return a.version < b.version; });
  return out;
}

// Marks the latest record failed if an earlier process left it pending, and returns true only
// then. Install uses that answer to choose between upgrading and installing afresh. A record that
// cannot be updated is an error, so the action does not go on over a stale pending state.
Result<bool> RecoverInterrupted(const ActionConfig& cfg, const std::string& name) {
  std::vector<Release> hist = SortedHistory(*cfg.releases, name);
  if (hist.empty()) return false;
  Release last = hist.back();
  if (!last.info || !IsPendingStatus(last.info->status)) return false;
  // For a process started at 10:00, a record from 09:59 gives a negative difference and is taken
  // as interrupted. One from 10:01, or from the exact start, is left alone.
  if (last.info->last_deployed.Sub(cfg.process_start) >= 0) return false;  // ours, still running
  std::string was = last.info->status;
  Logf(cfg, "release {} (v{}) was left {} by an earlier process: marking it failed", name,
       last.version, was);
  SetStatus(last, kStatusFailed,
            fmt::format("Release interrupted: the operation that left it {} did not finish", was));
  ZARN_TRY(cfg.releases->Update(last));
  return true;
}

// A failed write is logged and not returned, so it neither replaces the error an action is about
// to report nor stops the hooks.
void RecordRelease(const ActionConfig& cfg, const Release& rel) {
  if (auto r = cfg.releases->Update(rel); !r) {
    Logf(cfg, "warning: Failed to update release {}: {}", rel.name, r.error().Text());
  }
}

void SetStatus(Release& rel, const std::string& status, const std::string& description) {
  // The info part is optional, so it is created when absent; its other fields, such as the times,
  // are kept when it exists.
  if (!rel.info) rel.info.emplace();
  rel.info->status = status;
  rel.info->description = description;
}

}  // namespace zarn::helm::action
