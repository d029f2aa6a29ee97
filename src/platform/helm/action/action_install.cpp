// The install action.

#include "platform/helm/action/action.h"

#include <ctime>

#include "platform/helm/action/action_kube.h"
#include "platform/helm/chart/dependencies.h"
#include "platform/helm/chart/install_checks.h"
#include "platform/helm/chart/template_run.h"
#include "platform/kube/client.h"
#include "platform/kube/wait.h"

namespace zarn::helm {
namespace {

using action::Logf;
using nlohmann::json;

// Taken when the library is loaded, which is as the process starts.
const golang::Time kProcessStart = golang::Time::Now();

// Helm's availableName after the name check: a name whose last record is deployed (or pending,
// superseded, uninstalling) is taken; with replace, failed and uninstalled ones may be re-used.
Result<void> CheckNameAvailable(Storage& releases, const std::string& name, bool replace) {
  std::vector<Release> hist = action::SortedHistory(releases, name);
  if (hist.empty()) return {};
  const std::string& st = hist.back().Status();
  // History is sorted by version, so back() is the newest record, and it alone decides.
  if (replace && (st == kStatusUninstalled || st == kStatusFailed)) return {};
  return std::unexpected(PlainError("cannot re-use a name that is still in use"));
}

// Creates the objects of each CRD file and waits up to 60 seconds for those it created. CRDs
// already in the cluster are skipped, neither updated nor waited for. BuildResources gets no owner
// name here, so CRDs carry no ownership metadata of the release.
Result<void> InstallCRDs(ActionConfig& cfg, const std::vector<Chart::CRD>& crds) {
  action::ResourceList created;
  for (const Chart::CRD& crd : crds) {
    auto objs = action::BuildResources(*cfg.client, crd.file->data, "");
    if (!objs) {
      return std::unexpected(PlainWrap(objs.error(), "failed to install CRD " + crd.filename));
    }
    for (const action::Resource& r : *objs) {
      auto c = cfg.client->Create(r.object);
      if (c) {
        created.push_back(r);
        continue;
      }
      if (kube::IsStatus(c.error(), kube::StatusReason::kAlreadyExists)) {
        Logf(cfg, "CRD {} is already present. Skipping.", r.ref.name);
        continue;
      }
      return std::unexpected(PlainWrap(c.error(), "failed to install CRD " + crd.filename));
    }
  }
  if (!created.empty()) {
    ZARN_TRY(action::WaitResources(cfg, created, std::chrono::seconds(60), false));
  }
  // New kinds are served now: forget what discovery and the capabilities knew.
  cfg.client->discovery().Invalidate();
  // Install reads the capabilities after this call; without the reset, CachedCapabilities would
  // hand the templates a list that lacks the new API versions.
  cfg.capabilities.reset();
  return {};
}

// Helm's replaceRelease: the new record goes after the last one, which is superseded unless it
// failed.
Result<void> ReplaceRelease(ActionConfig& cfg, Release& rel) {
  std::vector<Release> hist = action::SortedHistory(*cfg.releases, rel.name);
  if (hist.empty()) return {};
  Release last = hist.back();
  // With revisions 1 to 3 stored and 3 uninstalled, the new record becomes 4 and 3 turns
  // superseded. A failed 3 would keep its status.
  rel.version = last.version + 1;
  if (last.Status() == kStatusFailed) return {};
  action::SetStatus(last, kStatusSuperseded, "superseded by new release");
  return cfg.releases->Update(last);
}

Result<void> CreateNamespace(ActionConfig& cfg, const std::string& ns) {
  json obj = {{"apiVersion", "v1"},
              {"kind", "Namespace"},
              {"metadata", {{"name", ns}, {"labels", {{"name", ns}}}}}};
  auto r = cfg.client->Create(obj);
  // An existing namespace counts as success and is left as it is, without the label being added.
  if (!r && !kube::IsStatus(r.error(), kube::StatusReason::kAlreadyExists)) {
    return std::unexpected(r.error());
  }
  return {};
}

// Runs the steps that change the cluster, in an order that matters: pre-install hooks, objects,
// the optional wait, post-install hooks, and only then the deployed status. The first error ends
// the sequence and is returned; Install turns it into the failed record. Objects created by then
// stay.
Result<void> PerformInstall(ActionConfig& cfg, Release& rel, const action::ResourceList& adopt,
                            const action::ResourceList& resources, const InstallOptions& o) {
  if (!o.disable_hooks) {
    if (auto r = action::ExecHooks(cfg, rel, "pre-install", o.timeout); !r) {
      return std::unexpected(PlainError("failed pre-install: " + r.error().Text(), r.error()));
    }
  }
  if (adopt.empty()) {
    if (!resources.empty()) ZARN_TRY(action::CreateResources(cfg, resources));
  } else {
    // UpdateResources patches the adopted objects and creates the others. Since adopt is a subset
    // of resources, its deletion step finds nothing to remove.
    ZARN_TRY(action::UpdateResources(cfg, adopt, resources, false));
  }
  if (o.wait) ZARN_TRY(action::WaitResources(cfg, resources, o.timeout, o.wait_for_jobs));
  if (!o.disable_hooks) {
    if (auto r = action::ExecHooks(cfg, rel, "post-install", o.timeout); !r) {
      return std::unexpected(PlainError("failed post-install: " + r.error().Text(), r.error()));
    }
  }
  action::SetStatus(rel, kStatusDeployed,
                    o.description.empty() ? "Install complete" : o.description);
  action::RecordRelease(cfg, rel);
  return {};
}

// Carries over the options both actions share; the others, such as force and max_history, keep the
// upgrade defaults.
UpgradeOptions UpgradeOptionsFor(const InstallOptions& o) {
  UpgradeOptions u;
  u.namespace_name = o.namespace_name;
  u.wait = o.wait;
  u.wait_for_jobs = o.wait_for_jobs;
  u.timeout = o.timeout;
  u.disable_hooks = o.disable_hooks;
  u.description = o.description;
  return u;
}

}  // namespace

golang::Time ProcessStartTime() { return kProcessStart; }

Result<Release> Install(ActionConfig& cfg, const Chart& chart_in, const value::Value& values,
                        const InstallOptions& o) {
  if (!o.client_only && (cfg.client == nullptr || cfg.releases == nullptr)) {
    return std::unexpected(PlainError("Kubernetes cluster unreachable"));
  }
  const std::string& name = o.release_name;
  if (auto r = ValidateReleaseName(name); !r) {
    return std::unexpected(PlainWrap(r.error(), "release name \"" + name + "\""));
  }
  ZARN_TRY(CheckInstallable(chart_in));

  bool replace = o.replace;
  // Recovery writes to the stored records, so dry runs skip it. It has to come before the name
  // check, which would otherwise refuse the name because of the stale pending record.
  if (!o.dry_run && !o.client_only) {
    ZARN_ASSIGN_OR_RETURN(bool recovered, action::RecoverInterrupted(cfg, name));
    if (recovered) {
      if (cfg.releases->Deployed(name)) {
        Logf(cfg, "upgrading {} from its last deployed revision", name);
        return Upgrade(cfg, name, chart_in, values, UpgradeOptionsFor(o));
      }
      // Lets CheckNameAvailable accept the record just marked failed, and makes ReplaceRelease
      // number the new one after it: an interrupted revision 1 is followed by 2.
      replace = true;
    }
    ZARN_TRY(CheckNameAvailable(*cfg.releases, name, replace));
  }

  // Dependency processing works on a clone, so the caller's chart stays unchanged; the release
  // shares ownership of that clone.
  std::shared_ptr<Chart> chart = chart_in.Clone();
  ZARN_TRY(ProcessDependenciesWithMerge(*chart, values));

  std::vector<Chart::CRD> crds = chart->CRDObjects();
  // CRDs go in before capabilities are read and templates rendered, because BuildResources can
  // only map kinds the server already serves.
  if (!o.client_only && !o.skip_crds && !crds.empty()) {
    if (o.dry_run) {
      Logf(cfg,
           "WARNING: This chart or one of its subcharts contains CRDs. Rendering may fail or "
           "contain inaccuracies.");
    } else {
      ZARN_TRY(InstallCRDs(cfg, crds));
    }
  }

  Capabilities caps;
  if (o.client_only) {
    ZARN_ASSIGN_OR_RETURN(caps,
                          WithOverrides(DefaultCapabilities(), o.kube_version, o.api_versions));
  } else {
    if (!o.api_versions.empty()) {
      Logf(cfg, "API Version list given outside of client only mode, this list will be ignored");
    }
    ZARN_ASSIGN_OR_RETURN(caps, action::CachedCapabilities(cfg));
  }

  Release rel;
  rel.name = name;
  rel.namespace_name = o.namespace_name;
  rel.chart = chart;
  rel.config = values;
  rel.version = 1;
  rel.info.emplace();
  rel.info->first_deployed = rel.info->last_deployed = golang::Time::Now();
  rel.info->status = kStatusUnknown;

  action::RenderInput in;
  in.chart = chart.get();
  in.values = values;
  in.name = name;
  in.namespace_name = o.namespace_name;
  in.caps = caps;
  // With a null client, RenderChart installs no lookup function, so templates query no cluster
  // during a dry run.
  in.lookup = o.dry_run || o.client_only ? nullptr : cfg.client;
  ZARN_ASSIGN_OR_RETURN(action::RenderOutput out, action::RenderChart(in));
  rel.hooks = std::move(out.hooks);
  rel.manifest = std::move(out.manifest);
  rel.info->notes = std::move(out.notes);
  // The record is first stored in this pending state. If the process dies midway,
  // RecoverInterrupted recognises the release by it.
  action::SetStatus(rel, kStatusPendingInstall, "Initial install underway");

  action::ResourceList resources;
  action::ResourceList adopt;
  if (!o.client_only) {
    // Passing the release name stamps ownership metadata on the built objects; the manifest text
    // kept in the release stays as rendered.
    auto built = action::BuildResources(*cfg.client, rel.manifest, o.namespace_name, name);
    if (!built) {
      return std::unexpected(
          PlainWrap(built.error(), "unable to build kubernetes objects from release manifest"));
    }
    resources = std::move(*built);
    auto conflict =
        action::ExistingResourceConflict(*cfg.client, resources, name, o.namespace_name);
    if (!conflict) {
      return std::unexpected(PlainWrap(conflict.error(), "Unable to continue with install"));
    }
    adopt = std::move(*conflict);
  }

  // A dry run against a cluster still reports unknown kinds and ownership conflicts, since both
  // checks come first. Everything after this point writes.
  if (o.dry_run || o.client_only) {
    rel.info->description = "Dry run complete";
    return rel;
  }

  if (o.create_namespace) ZARN_TRY(CreateNamespace(cfg, o.namespace_name));
  // Must precede Create, because it sets the revision under which the record is stored.
  if (replace) ZARN_TRY(ReplaceRelease(cfg, rel));
  ZARN_TRY(cfg.releases->Create(rel));

  // The record exists from here on, so a failure is both written to it and returned to the caller.
  if (auto r = PerformInstall(cfg, rel, adopt, resources, o); !r) {
    action::SetStatus(rel, kStatusFailed,
                      fmt::format("Release \"{}\" failed: {}", name, r.error().Text()));
    action::RecordRelease(cfg, rel);
    return std::unexpected(r.error());
  }
  return rel;
}

}  // namespace zarn::helm
