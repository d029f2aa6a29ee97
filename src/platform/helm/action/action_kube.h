#pragma once

// The cluster side the install, upgrade and uninstall actions share: capabilities from the
// server, rendering into a manifest and hooks, manifests into objects with Helm's ownership
// metadata, the ownership check, create/update/delete with Helm's semantics, hooks, and the
// recovery of interrupted records. Only the action sources include this.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/helm/action/action.h"
#include "platform/helm/chart/capabilities.h"
#include "platform/kube/objects.h"

namespace zarn::helm::action {

inline constexpr const char* kManagedByLabel = "app.kubernetes.io/managed-by";
inline constexpr const char* kManagedByHelm = "Helm";
inline constexpr const char* kReleaseNameAnnotation = "meta.helm.sh/release-name";
inline constexpr const char* kReleaseNamespaceAnnotation = "meta.helm.sh/release-namespace";
inline constexpr const char* kResourcePolicyAnnotation = "helm.sh/resource-policy";

template <class... Args>
void Logf(const ActionConfig& cfg, fmt::format_string<Args...> format, Args&&... args) {
  if (cfg.log) cfg.log(fmt::format(format, std::forward<Args>(args)...));
}

// An object of a manifest with its reference (namespace filled in for namespaced kinds).
struct Resource {
  nlohmann::json object;
  kube::ObjectRef ref;
};
using ResourceList = std::vector<Resource>;

// "group/version/Kind/namespace/name": how Helm matches objects of two manifests.
std::string ObjectKey(const kube::ObjectRef& ref);

// Kubernetes version from /version and the group versions and kinds discovery serves.
[[nodiscard]] Result<Capabilities> ClusterCapabilities(kube::Client& client);
// cfg.capabilities, read first when unset.
[[nodiscard]] Result<Capabilities> CachedCapabilities(ActionConfig& cfg);

struct RenderInput {
  const Chart* chart = nullptr;  // dependencies already processed
  value::Value values;           // user values (not yet coalesced)
  std::string name;
  std::string namespace_name;
  int revision = 1;
  bool is_upgrade = false;
  Capabilities caps;
  kube::Client* lookup = nullptr;  // lookup answers from here; null: empty answers
};

struct RenderOutput {
  std::vector<Hook> hooks;  // release hooks, in install order
  std::string manifest;     // the release manifest text
  std::string notes;
};

// Coalesces, validates against the schema, checks the chart's kubeVersion, renders and sorts.
[[nodiscard]] Result<RenderOutput> RenderChart(const RenderInput& in);

// The objects of a manifest text, in its order. With `owner_name` set, Helm's ownership label and
// annotations are set on each. Errors: YAML errors, unknown kinds.
[[nodiscard]] Result<ResourceList> BuildResources(kube::Client& client, std::string_view manifest,
                                                  const std::string& namespace_name,
                                                  const std::string& owner_name = "");

// The objects that exist already and belong to this release (to be updated, not created).
// Error: "<Kind> \"x\" in namespace \"ns\" exists and cannot be imported into the current
// release: invalid ownership metadata; ..." for an object of another owner.
[[nodiscard]] Result<ResourceList> ExistingResourceConflict(kube::Client& client,
                                                            const ResourceList& resources,
                                                            const std::string& name,
                                                            const std::string& namespace_name);

[[nodiscard]] Result<void> CreateResources(const ActionConfig& cfg, const ResourceList& resources);

struct UpdateResult {
  ResourceList created;
  ResourceList updated;
  ResourceList deleted;
};

// Creates the targets that do not exist, patches (or with force replaces) the ones that do, and
// deletes the objects of `current` the targets no longer hold, unless kept by their policy.
// Errors of single objects are collected and joined with " && ".
[[nodiscard]] Result<UpdateResult> UpdateResources(const ActionConfig& cfg,
                                                   const ResourceList& current,
                                                   const ResourceList& target, bool force);

// Deletes in order; a missing object is not an error. Returns the errors of the others.
std::vector<Error> DeleteResources(const ActionConfig& cfg, const ResourceList& resources);

// The texts of the errors joined with "; ".
std::string JoinErrors(const std::vector<Error>& errs);

// Objects annotated helm.sh/resource-policy: keep.
bool HasKeepPolicy(const nlohmann::json& object);

// Runs the release's hooks of `event` in weight order (then by name) with their delete policies,
// recording each run in the release (best effort).
[[nodiscard]] Result<void> ExecHooks(const ActionConfig& cfg, Release& rel, std::string_view event,
                                     std::chrono::milliseconds timeout);

// Waits for readiness of the resources (Helm's --wait).
[[nodiscard]] Result<void> WaitResources(const ActionConfig& cfg, const ResourceList& resources,
                                         std::chrono::milliseconds timeout, bool wait_for_jobs);

// Marks the latest record of `name` failed when it is pending and older than this process.
// Returns whether it did.
[[nodiscard]] Result<bool> RecoverInterrupted(const ActionConfig& cfg, const std::string& name);

// Releases.Update, logging instead of failing (Helm's recordRelease).
void RecordRelease(const ActionConfig& cfg, const Release& rel);

void SetStatus(Release& rel, const std::string& status, const std::string& description);

// The history of `name` sorted by revision, oldest first; empty when there is none.
std::vector<Release> SortedHistory(Storage& storage, const std::string& name);

}  // namespace zarn::helm::action
