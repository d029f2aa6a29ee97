// The uninstall action.

#include "platform/helm/action/action.h"

#include "platform/helm/action/action_kube.h"
#include "platform/helm/chart/manifests.h"
#include "platform/helm/chart/template_run.h"
#include "platform/kube/client.h"
#include "platform/kube/wait.h"

namespace zarn::helm {
namespace {

using action::JoinErrors;
using action::Logf;

// Stops at the first delete that fails. Records earlier in the list are then gone while the later
// ones remain, so a retry works on a shorter history.
Result<void> PurgeReleases(Storage& releases, const std::vector<Release>& rels) {
  for (const Release& r : rels) ZARN_TRY(releases.Delete(r.name, r.version));
  return {};
}

// What one deletion pass produced. Uninstall gives up when errs is non-empty, so kept and
// resources are used only after a pass without errors.
struct Deleted {
  action::ResourceList resources;
  std::string kept;
  std::vector<Error> errs;
};

// The release's objects in uninstall order, those with the keep policy left alone.
Deleted DeleteRelease(const ActionConfig& cfg, const Release& rel) {
  Deleted out;
  auto sorted = SortManifests({{"manifest", rel.manifest}}, UninstallOrder());
  if (!sorted) {
    out.kept = rel.manifest;
    out.errs.push_back(PlainWrap(
        sorted.error(), "corrupted release record. You must manually delete the resources"));
    return out;
  }
  std::string to_delete;
  for (const Manifest& m : sorted->manifests) {
    // A document that does not parse is not treated as kept: it goes into the text to delete, so
    // BuildResources sees it instead of it being dropped here.
    auto obj = kube::ObjectFromYAML(m.content);
    if (obj && action::HasKeepPolicy(*obj)) {
      out.kept += "[" + m.head.kind + "] " + m.head.name + "\n";
      continue;
    }
    // The separator goes before every document, so the manifests joined in uninstall order still
    // split into the same documents, and BuildResources keeps that order for the deletes.
    to_delete += "\n---\n" + m.content;
  }
  auto resources = action::BuildResources(*cfg.client, to_delete, rel.namespace_name);
  if (!resources) {
    out.errs.push_back(
        PlainWrap(resources.error(), "unable to build kubernetes objects for delete"));
    return out;
  }
  out.resources = std::move(*resources);
  out.errs = action::DeleteResources(cfg, out.resources);
  return out;
}

}  // namespace

Result<UninstallResult> Uninstall(ActionConfig& cfg, const std::string& name,
                                  const UninstallOptions& o) {
  if (cfg.client == nullptr || cfg.releases == nullptr) {
    return std::unexpected(PlainError("Kubernetes cluster unreachable"));
  }
  Storage& releases = *cfg.releases;
  // Answers with the latest record before anything is written, so neither hooks nor storage
  // updates happen on this path.
  if (o.dry_run) {
    ZARN_ASSIGN_OR_RETURN(Release r, releases.Last(name));
    return UninstallResult{std::move(r), ""};
  }
  if (!ValidateReleaseName(name)) {
    return std::unexpected(PlainError("uninstall: Release name is invalid: " + name));
  }
  // Called for its error alone: SortedHistory returns a plain vector and could not tell a failed
  // load from an empty history.
  auto hist = releases.History(name);
  if (!hist) {
    return std::unexpected(PlainWrap(hist.error(), "uninstall: Release not loaded: " + name));
  }
  std::vector<Release> rels = action::SortedHistory(releases, name);
  if (rels.empty()) return std::unexpected(PlainError("no release provided"));
  // A copy, so the status changes below do not reach rels, which later serves just to name the
  // revisions to purge.
  Release rel = rels.back();
  if (rel.Status() == kStatusUninstalled) {
    // A release uninstalled earlier with keep_history still has records. A second uninstall
    // without the flag removes those and touches no cluster object; with the flag there is nothing
    // left to do, which is an error.
    if (!o.keep_history) {
      if (auto r = PurgeReleases(releases, rels); !r) {
        return std::unexpected(PlainWrap(r.error(), "uninstall: Failed to purge the release"));
      }
      return UninstallResult{rel, ""};
    }
    return std::unexpected(Errorf("the release named \"{}\" is already deleted", name));
  }

  Logf(cfg, "uninstall: Deleting {}", name);
  rel.info->status = kStatusUninstalling;
  rel.info->deleted = golang::Time::Now();
  rel.info->description = "Deletion in progress (or silently failed)";
  UninstallResult res{rel, ""};
  if (!o.disable_hooks) {
    if (auto r = action::ExecHooks(cfg, rel, "pre-delete", o.timeout); !r) {
      res.release = rel;
      return std::unexpected(r.error());
    }
  } else {
    Logf(cfg, "delete hooks disabled for {}", name);
  }
  // Stores the uninstalling status before any object of the manifest is deleted. A failure here is
  // logged and the uninstall goes on.
  if (auto r = releases.Update(rel); !r) {
    Logf(cfg, "uninstall: Failed to store updated release: {}", r.error().Text());
  }

  Deleted deleted = DeleteRelease(cfg, rel);
  // Returns before the post-delete hooks and the purge, so the history survives and the uninstall
  // can be tried again. The single errors go to the log; the caller gets the short message.
  if (!deleted.errs.empty()) {
    Logf(cfg, "uninstall: Failed to delete release: {}", JoinErrors(deleted.errs));
    return std::unexpected(Errorf("failed to delete release: {}", name));
  }
  if (!deleted.kept.empty()) {
    res.info = "These resources were kept due to the resource policy:\n" + deleted.kept;
  }
  // From here on the objects have been deleted, so errors are collected instead of ending the run.
  // A failed wait and a failed post-delete hook still let the purge run, and are then reported
  // together as "2 error(s)".
  std::vector<Error> errs;
  if (o.wait) {
    std::vector<kube::ObjectRef> refs;
    // Objects with the keep policy were never put in resources, so the wait does not hang on
    // something that is meant to stay.
    for (const action::Resource& r : deleted.resources) refs.push_back(r.ref);
    kube::WaitOptions wo;
    // The wait gets the full timeout, as do the calls for the pre-delete and post-delete hooks, so
    // a whole uninstall may take longer than o.timeout.
    wo.timeout = o.timeout;
    wo.poll_interval = cfg.poll_interval;
    if (auto r = kube::WaitForDeleted(*cfg.client, refs, wo); !r) errs.push_back(r.error());
  }
  if (!o.disable_hooks) {
    if (auto r = action::ExecHooks(cfg, rel, "post-delete", o.timeout); !r) {
      errs.push_back(r.error());
    }
  }
  rel.info->status = kStatusUninstalled;
  rel.info->description = o.description.empty() ? "Uninstallation complete" : o.description;
  res.release = rel;

  if (!o.keep_history) {
    Logf(cfg, "purge requested for {}", name);
    if (auto r = PurgeReleases(releases, rels); !r) {
      errs.push_back(PlainWrap(r.error(), "uninstall: Failed to purge the release"));
    }
  } else if (auto r = releases.Update(rel); !r) {
    Logf(cfg, "uninstall: Failed to store updated release: {}", r.error().Text());
  }
  if (!errs.empty()) {
    return std::unexpected(
        Errorf("uninstallation completed with {} error(s): {}", errs.size(), JoinErrors(errs)));
  }
  return res;
}

}  // namespace zarn::helm
