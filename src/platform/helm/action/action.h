#pragma once

// Helm 3's install, upgrade and uninstall actions against a cluster: rendering with the server's
// capabilities, CRDs first, resources with Helm's ownership metadata, hooks with their weights
// and delete policies, readiness waits, and release records Helm itself can read.
//
// Updates of existing objects use a JSON merge patch computed three ways, as Helm's does for
// objects without a strategic-merge schema: the fields the new manifest sets (where the live
// object differs), plus null for every field the previous manifest set and the new one drops.
// Lists are replaced whole. Force replaces the object with a PUT of the new manifest.
//
// Interrupted operations: before a (non-dry-run) install or upgrade, a latest record that is
// still pending-install, -upgrade or -rollback and was written before this process started is
// marked failed ("Release interrupted: ..." in its description). The action then upgrades from
// the last deployed revision, or installs afresh under the next revision when none is deployed.
//
// Errors are Helm's texts. A wait that runs out of time returns ErrWaitTimeout() itself (the
// release record says "Release \"x\" failed: timed out waiting for the condition"); a failed
// hook "failed pre-install: <cause>" (install) or "pre-upgrade hooks failed: <cause>" (upgrade).
//
// Thread-safety: one action at a time per release; the configuration's client and storage are
// borrowed and must outlive the call.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/golang/time_instant.h"
#include "platform/helm/chart/capabilities.h"
#include "platform/helm/chart/chart.h"
#include "platform/helm/storage/release.h"
#include "platform/helm/storage/storage.h"
#include "platform/value/value.h"

namespace zarn::kube {
class Client;
}

namespace zarn::helm {

// Receives every progress line of an action (no trailing newline).
using ActionLog = std::function<void(std::string_view line)>;

// When this process started: pending records written earlier belong to an operation that died.
golang::Time ProcessStartTime();

struct ActionConfig {
  kube::Client* client = nullptr;  // the cluster; may be null for client-only dry-run installs
  Storage* releases = nullptr;     // where the records go; unused by client-only installs
  ActionLog log;                   // may be empty
  golang::Time process_start = ProcessStartTime();
  // The cluster's capabilities: read from the server on first use, kept for later actions on
  // this configuration, dropped when an install creates CRDs.
  std::optional<Capabilities> capabilities;
  // How often hook Jobs and Pods, waits and deletions are polled.
  std::chrono::milliseconds poll_interval = std::chrono::seconds(1);
};

struct InstallOptions {
  std::string release_name;
  std::string namespace_name = "default";
  bool create_namespace = false;  // creates the namespace (label name=<ns>) when missing
  bool dry_run = false;           // render and check, store nothing
  // No cluster at all: default capabilities (kube_version, api_versions), no look at stored
  // releases or live objects, nothing stored or created; implies dry_run.
  bool client_only = false;
  bool replace = false;  // re-use a name whose last record is failed or uninstalled
  bool wait = false;
  bool wait_for_jobs = false;
  std::chrono::milliseconds timeout = std::chrono::minutes(5);
  bool disable_hooks = false;
  bool skip_crds = false;
  std::string description;                // instead of "Install complete"
  std::string kube_version;               // client-only: the Kubernetes version to render for
  std::vector<std::string> api_versions;  // client-only: extra capabilities
};

struct UpgradeOptions {
  // Where a fresh install goes when the release has no deployed revision left (see above); an
  // upgrade itself stays in the namespace of the release it upgrades.
  std::string namespace_name = "default";
  bool dry_run = false;
  bool wait = false;
  bool wait_for_jobs = false;
  std::chrono::milliseconds timeout = std::chrono::minutes(5);
  bool force = false;  // replace changed objects instead of patching them
  bool disable_hooks = false;
  bool reuse_values = false;
  bool reset_values = false;
  bool reset_then_reuse_values = false;
  int max_history = 10;
  std::string description;  // instead of "Upgrade complete"
};

struct UninstallOptions {
  bool dry_run = false;  // only reads the release
  bool keep_history = false;
  bool disable_hooks = false;
  bool wait = false;  // until the deleted objects are gone
  std::chrono::milliseconds timeout = std::chrono::minutes(5);
  std::string description;  // instead of "Uninstallation complete"
};

struct UninstallResult {
  Release release;
  std::string info;  // the objects kept by their resource policy, Helm's text
};

// Installs `chart` with the user-supplied `values` (a table or nil) as revision 1 (or, with
// replace, the next free revision). Returns the release as stored; on a dry run the rendered
// release, described "Dry run complete". Errors: "release name \"x\": invalid release name ...",
// "cannot re-use a name that is still in use", "Unable to continue with install: ..." for objects
// another owner holds, the render, CRD, create, hook and wait errors.
[[nodiscard]] Result<Release> Install(ActionConfig& cfg, const Chart& chart,
                                      const value::Value& values, const InstallOptions& options);

// Upgrades release `name` to `chart` (any version: lower and equal too). Errors: "\"x\" has no
// deployed releases", "another operation (install/upgrade/rollback) is in progress", the render,
// update, hook and wait errors; a failed upgrade is recorded as failed ("Upgrade \"x\" failed:
// ...") and not rolled back.
[[nodiscard]] Result<Release> Upgrade(ActionConfig& cfg, const std::string& name,
                                      const Chart& chart, const value::Value& values,
                                      const UpgradeOptions& options);

// Uninstalls release `name`: pre-delete hooks, objects in uninstall order (those annotated
// helm.sh/resource-policy: keep stay), post-delete hooks, then the records removed (kept as
// uninstalled with keep_history). Errors: "uninstall: Release not loaded: x: release: not found",
// "failed to delete release: x", "uninstallation completed with N error(s): ...".
[[nodiscard]] Result<UninstallResult> Uninstall(ActionConfig& cfg, const std::string& name,
                                                const UninstallOptions& options);

}  // namespace zarn::helm
