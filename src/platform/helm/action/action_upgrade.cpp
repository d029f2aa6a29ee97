// The upgrade action.

#include "platform/helm/action/action.h"

#include <set>

#include "platform/helm/action/action_kube.h"
#include "platform/helm/chart/dependencies.h"
#include "platform/helm/chart/template_run.h"
#include "platform/helm/chart/values.h"
#include "platform/kube/client.h"

namespace zarn::helm {
namespace {

using action::Logf;

// A value that is not a map counts as empty too, such as a default-constructed one. Callers use
// this to put a real map in its place before merging.
bool IsEmptyTable(const value::Value& v) {
  return v.kind() != value::Kind::kMap || v.AsMap() == nullptr || v.AsMap()->items.empty();
}

// Which values the new revision gets, and for ReuseValues the chart defaults it renders with.
Result<value::Value> ReuseValues(const ActionConfig& cfg, Chart& chart, const Release& current,
                                 const value::Value& new_vals, const UpgradeOptions& o) {
  // The flags are tested in order, so reset_values wins over reuse_values, which wins over
  // reset_then_reuse_values.
  if (o.reset_values) {
    Logf(cfg, "resetting values to the chart's original version");
    return new_vals;
  }
  value::Value vals = DeepCopyValues(new_vals);
  if (o.reuse_values) {
    Logf(cfg, "reusing the old release's values");
    value::Value old_vals;
    if (current.chart) {
      auto c = CoalesceValues(*current.chart, current.config);
      if (!c) return std::unexpected(PlainWrap(c.error(), "failed to rebuild old values"));
      old_vals = *c;
    }
    // The new values come first and so take precedence: new {replicas: 3} over old {replicas: 1,
    // tag: a} gives {replicas: 3, tag: a}.
    vals = CoalesceTables(IsEmptyTable(vals) ? value::Value::NewMap() : vals,
                          DeepCopyValues(current.config));
    // The defaults of the new chart are replaced by the old release's coalesced values, so
    // defaults that changed between the chart versions do not show. This writes to the chart,
    // which is why Upgrade passes a clone.
    chart.values = old_vals;
    return vals;
  }
  // Unlike reuse_values, this leaves chart.values alone: the old user values are merged in, but
  // the new chart's defaults apply beneath them.
  if (o.reset_then_reuse_values) {
    Logf(cfg, "merging values from old release to new values");
    return CoalesceTables(IsEmptyTable(vals) ? value::Value::NewMap() : vals,
                          DeepCopyValues(current.config));
  }
  // With no flag set, the old user values carry over just when no new ones are given. A single new
  // value is enough to drop the whole old config.
  if (IsEmptyTable(vals) && !IsEmptyTable(current.config)) {
    Logf(cfg, "copying values from {} (v{}) to new release.", current.name, current.version);
    return current.config;
  }
  return vals;
}

// Helm's failRelease of an upgrade, without cleanup or rollback.
Error FailUpgrade(const ActionConfig& cfg, Release& rel, const Error& err) {
  std::string msg = fmt::format("Upgrade \"{}\" failed: {}", rel.name, err.Text());
  Logf(cfg, "warning: {}", msg);
  action::SetStatus(rel, kStatusFailed, msg);
  action::RecordRelease(cfg, rel);
  return err;
}

}  // namespace

Result<Release> Upgrade(ActionConfig& cfg, const std::string& name, const Chart& chart_in,
                        const value::Value& values, const UpgradeOptions& o) {
  if (cfg.client == nullptr || cfg.releases == nullptr) {
    return std::unexpected(PlainError("Kubernetes cluster unreachable"));
  }
  if (!ValidateReleaseName(name)) {
    return std::unexpected(PlainError("release name is invalid: " + name));
  }
  Logf(cfg, "preparing upgrade for {}", name);
  Storage& releases = *cfg.releases;

  // Recovery rewrites a stored record, so a dry run skips it. It must come before the pending
  // check below, which would otherwise refuse the upgrade because of a record left by an
  // interrupted run.
  if (!o.dry_run) {
    ZARN_ASSIGN_OR_RETURN(bool recovered, action::RecoverInterrupted(cfg, name));
    // With no deployed revision there is nothing to upgrade from, so the work is handed to
    // Install. The values go through as given, without the merging done by ReuseValues.
    if (recovered && !releases.Deployed(name)) {
      Logf(cfg, "no deployed revision of {}: installing it afresh", name);
      InstallOptions io;
      io.release_name = name;
      io.namespace_name = o.namespace_name;
      // The name still has records in its history, so the install must be allowed to take it over.
      io.replace = true;
      io.wait = o.wait;
      io.wait_for_jobs = o.wait_for_jobs;
      io.timeout = o.timeout;
      io.disable_hooks = o.disable_hooks;
      io.description = o.description;
      return Install(cfg, chart_in, values, io);
    }
  }

  auto last_r = releases.Last(name);
  if (!last_r) {
    if (last_r.error().Is(ErrReleaseNotFound())) {
      return std::unexpected(Storage::NoDeployedReleases(name));
    }
    return std::unexpected(last_r.error());
  }
  Release last = std::move(*last_r);
  if (IsPendingStatus(last.Status())) {
    return std::unexpected(
        PlainError("another operation (install/upgrade/rollback) is in progress"));
  }
  // Two records matter from here: last gives the next version number, current is the state to
  // compare with and to reuse values from. If v5 failed while v3 is still deployed, current is v3
  // and the new revision is v6.
  Release current;
  if (last.Status() == kStatusDeployed) {
    current = last;
  } else {
    auto dep = releases.Deployed(name);
    if (dep) {
      // A release whose only attempts failed can still be upgraded, with the last attempt as its
      // base. Any other status without a deployed revision, such as uninstalled, returns the
      // error.
      current = std::move(*dep);
    } else if (dep.error().Is(ErrNoDeployedReleases()) &&
               (last.Status() == kStatusFailed || last.Status() == kStatusSuperseded)) {
      current = last;
    } else {
      return std::unexpected(dep.error());
    }
  }

  // ReuseValues and the dependency processing both change the chart, and the caller's chart is
  // const. The values must be settled first, since the dependencies are processed with them.
  std::shared_ptr<Chart> chart = chart_in.Clone();
  ZARN_ASSIGN_OR_RETURN(value::Value vals, ReuseValues(cfg, *chart, current, values, o));
  ZARN_TRY(ProcessDependenciesWithMerge(*chart, vals));
  ZARN_ASSIGN_OR_RETURN(Capabilities caps, action::CachedCapabilities(cfg));

  action::RenderInput in;
  in.chart = chart.get();
  in.values = vals;
  in.name = name;
  // The namespace is that of the current release; o.namespace_name is used only for the fresh
  // install above.
  in.namespace_name = current.namespace_name;
  // Has to match upgraded.version below, or templates would show a different revision from the one
  // stored.
  in.revision = static_cast<int>(last.version + 1);
  in.is_upgrade = true;
  in.caps = caps;
  in.lookup = o.dry_run ? nullptr : cfg.client;
  ZARN_ASSIGN_OR_RETURN(action::RenderOutput out, action::RenderChart(in));

  Release upgraded;
  upgraded.name = name;
  upgraded.namespace_name = current.namespace_name;
  upgraded.chart = chart;
  upgraded.config = vals;
  upgraded.version = last.version + 1;
  upgraded.info.emplace();
  upgraded.info->first_deployed = current.info ? current.info->first_deployed : golang::Time();
  upgraded.info->last_deployed = golang::Time::Now();
  upgraded.info->status = kStatusPendingUpgrade;
  upgraded.info->description = "Preparing upgrade";
  upgraded.info->notes = out.notes;
  upgraded.manifest = std::move(out.manifest);
  upgraded.hooks = std::move(out.hooks);
  upgraded.labels = FilterSystemLabels(last.labels);

  const std::string& ns = upgraded.namespace_name;
  // Built without an owner name, so these objects carry just the metadata of the stored manifest.
  // The target is built with the name, which adds the ownership label and annotations.
  auto current_objs = action::BuildResources(*cfg.client, current.manifest, ns);
  if (!current_objs) {
    return std::unexpected(PlainWrap(current_objs.error(),
                                     "unable to build kubernetes objects from current release "
                                     "manifest"));
  }
  auto target = action::BuildResources(*cfg.client, upgraded.manifest, ns, name);
  if (!target) {
    return std::unexpected(
        PlainWrap(target.error(), "unable to build kubernetes objects from new release manifest"));
  }
  // Objects of the current manifest are taken to be the release's own. Just the newly added ones
  // are checked against the cluster, where they might belong to someone else.
  std::set<std::string> existing;
  for (const action::Resource& r : *current_objs) existing.insert(action::ObjectKey(r.ref));
  action::ResourceList to_create;
  for (const action::Resource& r : *target) {
    if (!existing.contains(action::ObjectKey(r.ref))) to_create.push_back(r);
  }
  auto adopt = action::ExistingResourceConflict(*cfg.client, to_create, name, ns);
  if (!adopt) return std::unexpected(PlainWrap(adopt.error(), "Unable to continue with update"));
  // An added object that exists and has this release's ownership metadata joins the current set,
  // so the update treats it as one the release already holds.
  for (action::Resource& r : *adopt) current_objs->push_back(std::move(r));

  // Comes after rendering and the ownership check, so a dry run still reports those errors. The
  // returned release keeps the pending-upgrade status and is not stored.
  if (o.dry_run) {
    Logf(cfg, "dry run for {}", name);
    upgraded.info->description = o.description.empty() ? "Dry run complete" : o.description;
    return upgraded;
  }

  Logf(cfg, "creating upgraded release for {}", name);
  releases.max_history = o.max_history;
  // The pending record is written before the first hook or object change. If the process dies
  // after this, the record shows that an upgrade was under way and RecoverInterrupted can find it.
  ZARN_TRY(releases.Create(upgraded));

  if (!o.disable_hooks) {
    if (auto r = action::ExecHooks(cfg, upgraded, "pre-upgrade", o.timeout); !r) {
      return std::unexpected(FailUpgrade(
          cfg, upgraded, PlainError("pre-upgrade hooks failed: " + r.error().Text(), r.error())));
    }
  } else {
    Logf(cfg, "upgrade hooks disabled for {}", name);
  }
  auto updated = action::UpdateResources(cfg, *current_objs, *target, o.force);
  if (!updated) {
    // The current record is stored again with its status unchanged, so the earlier revision is not
    // marked superseded by an upgrade that failed.
    action::RecordRelease(cfg, current);
    return std::unexpected(FailUpgrade(cfg, upgraded, updated.error()));
  }
  if (o.wait) {
    Logf(cfg, "waiting for release {} resources (created: {} updated: {}  deleted: {})", name,
         updated->created.size(), updated->updated.size(), updated->deleted.size());
    // Waits for every target object, not just those created or updated.
    if (auto r = action::WaitResources(cfg, *target, o.timeout, o.wait_for_jobs); !r) {
      action::RecordRelease(cfg, current);
      return std::unexpected(FailUpgrade(cfg, upgraded, r.error()));
    }
  }
  if (!o.disable_hooks) {
    if (auto r = action::ExecHooks(cfg, upgraded, "post-upgrade", o.timeout); !r) {
      return std::unexpected(FailUpgrade(
          cfg, upgraded, PlainError("post-upgrade hooks failed: " + r.error().Text(), r.error())));
    }
  }

  // Done only after the hooks and the wait have succeeded. With v3 as current and a failed v5 as
  // last, v3 becomes superseded and v5 keeps its failed status.
  if (current.info) current.info->status = kStatusSuperseded;
  action::RecordRelease(cfg, current);
  action::SetStatus(upgraded, kStatusDeployed,
                    o.description.empty() ? "Upgrade complete" : o.description);
  Logf(cfg, "updating status for upgraded release for {}", name);
  // Unlike the write for the current record, an error here is returned, although the cluster
  // already runs the new objects.
  ZARN_TRY(releases.Update(upgraded));
  return upgraded;
}

}  // namespace zarn::helm
