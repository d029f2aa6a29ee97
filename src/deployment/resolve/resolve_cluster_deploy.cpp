/*
 * Works out which charts to deploy so that the requirements in the cluster stay met.
 * ResolveClusterDeploy refuses an inconsistent start, then newResolveClusterState sets aside null,
 * duplicate and disallowed charts. An individual pass accepts the charts that fit the existing
 * cluster on their own, and ResolveJointly places the rest together, adding repository charts
 * where needed. Both passes record decisions through addResolved and addUnresolved, which take
 * indices off to_resolve_charts; accepted charts also enter new_cluster. Trials run on copies, so
 * the caller's cluster is not changed.
 */
#include "deployment/resolve/resolve_cluster_deploy.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/log.h"
#include "deployment/chart/sourced_chart_deployment_repo.h"
#include "deployment/resolve/cluster_consistency.h"
#include "deployment/resolve/resolve_cluster_state.h"

namespace zarn::deployment {
namespace {

using CandidateFilter = std::function<bool(const HelmChartDeployment&)>;

// The destructor prints the closing line on every way out of the resolution, error returns
// included.
struct LogDone {
  ~LogDone() { log::Print("Resolve-Cluster-Deploy ... done"); }
};

// The repository charts that satisfy `requirement` in `parent`: the first acceptable provider
// whose own requirements can be met (recursively), preceded by the charts it needs; empty when
// there is none. Each candidate is in its trial cluster before its requirements are searched, so
// charts that require each other end the recursion.
SourcedChartDeploymentList resolveRequiresRepo(int depth, const HelmDeploymentLabel& requirement,
                                               const std::shared_ptr<const HelmRepo>& repo,
                                               const HelmCluster& parent,
                                               const CandidateFilter& filter,
                                               const HelmCluster& existing) {
  const std::string prefix = fmt::format("Resolve-Cluster-Deploy: Repo search: {}[depth {}]",
                                         std::string(depth, '.'), depth);
  const std::string wanted = FormatLabel(requirement);
  log::Printf("{} Requirement: {} ... ", prefix, wanted);
  auto providers = repo->provides_map.find(requirement.name);
  if (providers != repo->provides_map.end()) {
    // Candidates are tried in the repository's order and the first workable one wins. A choice
    // made deeper in the recursion is not revisited when a later requirement fails; the whole
    // candidate is dropped instead.
    for (const DeploymentLabelToChart& candidate : providers->second) {
      const HelmChartDeployment& d = *candidate.chart_deployment;
      if (!CheckRequiresToProvides(requirement, candidate.deployment_label)) continue;
      if (!filter(d)) continue;
      // A release line that this resolution already filled is not filled a second time.
      HelmReleasePtr replaced = parent.GetChartUpgradeRelease(d);
      // This compares pointers: both null means a new install, and the same object means the
      // release is still the one from the existing cluster. It relies on Copy sharing release
      // objects between models.
      if (existing.GetChartUpgradeRelease(d) != replaced) continue;

      auto chart = std::make_shared<SourcedHelmChartDeploymentRepo>(d, repo);
      // When the candidate replaces nothing, its trial cluster would provide what the parent and
      // the candidate provide; if that already meets every requirement, the answer is the
      // candidate alone, and the copy of the parent can be saved.
      if (replaced == nullptr &&
          std::all_of(d.requires_labels.begin(), d.requires_labels.end(),
                      [&](const HelmDeploymentLabel& q) {
                        // A candidate may meet its own requirement, just as it could in the trial
                        // cluster that already holds it. A chart without requirements passes at
                        // once.
                        return ProvidedInCluster(parent, q) ||
                               std::any_of(d.provides_labels.begin(), d.provides_labels.end(),
                                           [&](const HelmDeploymentLabel& p) {
                                             return CheckRequiresToProvides(q, p);
                                           });
                      })) {
        log::Printf("{} Requirement: {} ... Match Chart {}", prefix, wanted, ChartText(d));
        return {std::move(chart)};
      }
      // Each candidate gets a fresh copy, so the charts tried for a rejected one leave no trace in
      // the parent.
      HelmCluster trial = parent.Copy();
      trial.UpdateReleaseDeployed(ReleaseOf(*chart));
      SourcedChartDeploymentList needed;
      std::vector<HelmDeploymentLabel> missing;
      for (const HelmDeploymentLabel& q : d.requires_labels) {
        // Checked against the growing trial, so a chart found for an earlier requirement can also
        // meet this one without another search.
        if (ProvidedInCluster(trial, q)) continue;
        SourcedChartDeploymentList found =
            resolveRequiresRepo(depth + 1, q, repo, trial, filter, existing);
        if (found.empty()) {
          // One miss rejects the candidate, but the loop goes on so that the log line below can
          // name the other unmet requirements as well.
          missing.push_back(q);
          continue;
        }
        for (const SourcedChartDeploymentPtr& f : found) {
          trial.UpdateReleaseDeployed(ReleaseOf(*f));
          needed.push_back(f);
        }
      }
      if (missing.empty()) {
        log::Printf("{} Requirement: {} ... Match Chart {}", prefix, wanted, ChartText(d));
        // The candidate goes in after what it needs: if A needs B and B needs C, the list comes
        // back as C, B, A.
        needed.push_back(std::move(chart));
        return needed;
      }
      log::Printf("{} Chart {} - No match (missing-requires: {})", prefix, ChartText(d),
                  FormatLabels(missing));
    }
  }
  log::Printf("{} Requirement: {} ... None found", prefix, wanted);
  return {};
}

// Sorts the requested charts before any resolving. A chart is identified by its position in the
// request from here on, so null entries are recorded by index and not removed, which would shift
// the others.
resolveClusterState newResolveClusterState(const HelmCluster& existing,
                                           std::shared_ptr<const HelmRepo> repo,
                                           const ResolveClusterDeployOptions& options,
                                           SourcedChartDeploymentList charts) {
  resolveClusterState state{.existing_cluster = existing,
                            .new_cluster = {},
                            .helm_repo = std::move(repo),
                            .options = options,
                            .result = NewResolveClusterDeployResult(std::move(charts)),
                            .deploy_unique = NewClusterDeployUnique(),
                            .to_resolve_charts = {}};
  const SourcedChartDeploymentList& requested = state.result.chart_deployments;
  // All charts are registered before the second loop asks the first IsUnique question, so that the
  // answer can take later charts into account.
  for (int i = 0; i < static_cast<int>(requested.size()); ++i) {
    if (requested[i] == nullptr) {
      state.result.nil_charts.insert(i);
    } else {
      state.deploy_unique.AddChart(requested[i]->Deployment(), i);
    }
  }
  for (int i = 0; i < static_cast<int>(requested.size()); ++i) {
    if (requested[i] == nullptr) continue;
    const HelmChartDeployment& d = requested[i]->Deployment();
    if (!state.deploy_unique.IsUnique(i)) {
      state.result.ignored_charts.insert(i);
      log::Printf("Ignoring duplicate chart: {}/{}", d.chart_name, d.chart_version);
      continue;
    }
    // Decided before either pass, because the consistency checks would treat the upgrade as an
    // ordinary replacement and could accept it.
    if (options.disable_upgrade) {
      if (HelmReleasePtr release = existing.GetChartUpgradeRelease(d)) {
        state.result.unresolved_charts.insert(i);
        state.result.broken_releases.push_back(release->name);
        log::Printf("Upgrading a release is disabled. Chart: {}/{} would upgrade release: {}",
                    d.chart_name, d.chart_version, release->name);
        continue;
      }
    }
    state.to_resolve_charts.push_back(i);
  }
  // new_cluster collects the accepted charts, while the existing cluster stays the baseline that
  // upgrades are judged against.
  state.new_cluster = existing.Copy();
  return state;
}

// The charts still undecided are placed together: all of them with the dependencies the
// repository search finds, or none. When the charts of the individual pass conflict with each
// other (one removed a provision another relies on), the conflict shows up here as missing
// requirements: the search may repair it by adding a provider, otherwise the remaining charts stay
// unresolved and the conflict is reported in missing_requires and broken_releases.
Result<void> ResolveJointly(resolveClusterState& state) {
  // The test cluster holds the charts accepted so far plus all the remaining ones, so the
  // remaining charts can meet each other's requirements.
  HelmCluster test = state.new_cluster.Copy();
  for (int index : state.to_resolve_charts) {
    test.UpdateReleaseDeployed(ReleaseOf(*state.result.chart_deployments[index]));
  }
  ConsistencyDetails details = CheckClusterConsistentDetails(test);
  SourcedChartDeploymentList repo_charts;
  // Without a repository, or with dependencies skipped, there is no search and the inconsistency
  // found above stands.
  if (!details.consistent && state.helm_repo != nullptr && !state.options.skip_dependencies) {
    const ClusterDeployUnique& unique = state.deploy_unique;
    const HelmCluster& existing = state.existing_cluster;
    const bool disable_upgrade = state.options.disable_upgrade;
    // Keeps the search away from charts that deploy_unique reports as duplicates and, with
    // upgrades disabled, from charts that would replace an existing release.
    CandidateFilter filter = [&](const HelmChartDeployment& d) {
      if (unique.IsDuplicate(d)) return false;
      return !disable_upgrade || existing.GetChartUpgradeRelease(d) == nullptr;
    };
    for (const HelmDeploymentLabel& label : details.missing_requires) {
      for (SourcedChartDeploymentPtr& chart :
           resolveRequiresRepo(0, label, state.helm_repo, test, filter, existing)) {
        // Added at once, so the search for the next label starts from a cluster that already holds
        // this chart.
        test.UpdateReleaseDeployed(ReleaseOf(*chart));
        repo_charts.push_back(std::move(chart));
      }
    }
    // The search looks only at the requirements of the charts it adds, not at what is lost when
    // one of them replaces a release. Checking the whole cluster again catches that, as well as
    // labels for which nothing was found.
    details = CheckClusterConsistentDetails(test);
  }
  // A copy is needed because addResolved and addUnresolved erase from to_resolve_charts while the
  // loops below run.
  const std::vector<int> remaining = state.to_resolve_charts;
  if (details.consistent) {
    // Repository charts are recorded ahead of the requested ones that need them; the index -1
    // marks them as not requested.
    for (SourcedChartDeploymentPtr& chart : repo_charts) {
      ZARN_TRY(state.addResolved(std::move(chart), -1));
    }
    for (int index : remaining) ZARN_TRY(state.addResolved(nullptr, index));
    return {};
  }
  log::Printf(
      "Resolve-Cluster-Deploy: Test cluster inconsistent: missingRequires: {}; brokenReleases: {}",
      FormatLabels(details.missing_requires), FormatList(details.broken_releases));
  state.result.missing_requires = std::move(details.missing_requires);
  state.result.broken_releases = std::move(details.broken_releases);
  for (int index : remaining) state.addUnresolved(index);
  return {};
}

}  // namespace

// Gives a planned chart the form of a release under its target name and namespace, so that the
// consistency checks treat planned and deployed charts alike.
HelmReleasePtr ReleaseOf(const SourcedChartDeployment& chart) {
  return std::make_shared<const HelmRelease>(
      HelmRelease{.chart_deployment = chart.Deployment(),
                  .name = chart.ReleaseName(),
                  .namespace_name = chart.ReleaseNamespace()});
}

std::string ChartText(const HelmChartDeployment& d) { return d.chart_name + "/" + d.chart_version; }

// Returns false when the index is no longer pending, which addUnresolved uses to ignore a repeated
// call.
bool resolveClusterState::eraseToResolve(int index) {
  auto it = std::find(to_resolve_charts.begin(), to_resolve_charts.end(), index);
  if (it == to_resolve_charts.end()) return false;
  to_resolve_charts.erase(it);
  return true;
}

// Accepts a chart in one of two ways: a valid index, with the chart null or the very object
// requested there, or a negative index with a chart from the repository. All checks come before
// the first change, so a returned error leaves the state as it was.
Result<void> resolveClusterState::addResolved(SourcedChartDeploymentPtr chart, int index) {
  if (index >= 0) {
    if (index >= static_cast<int>(result.chart_deployments.size())) {
      return std::unexpected(New("Out of range resolved chart index"));
    }
    const SourcedChartDeploymentPtr& requested = result.chart_deployments[index];
    if (chart == nullptr) {
      chart = requested;
    } else if (chart != requested) {
      return std::unexpected(New("Inconsistent index and chart"));
    }
    if (chart == nullptr) return std::unexpected(New("No chart and no index set"));
    eraseToResolve(index);
  } else if (chart == nullptr) {
    return std::unexpected(New("No chart and no index set"));
  }
  new_cluster.UpdateReleaseDeployed(ReleaseOf(*chart));
  log::Printf("Resolve-Cluster-Deploy: Resolved {}: {}",
              index >= 0 ? "requested chart" : "repo dependency", ChartText(chart->Deployment()));
  // The chart is moved only now, since the cluster update and the log line above still read it.
  result.new_charts.push_back({.chart = std::move(chart), .request_index = index < 0 ? -1 : index});
  return {};
}

void resolveClusterState::addUnresolved(int index) {
  if (!eraseToResolve(index)) return;
  result.unresolved_charts.insert(index);
  const HelmChartDeployment& d = result.chart_deployments[index]->Deployment();
  log::Printf("Resolve-Cluster-Deploy: Unresolved chart: {}:{}", d.chart_name, d.chart_version);
}

Result<ResolveClusterDeployResult> ResolveClusterDeploy(const HelmCluster& cluster,
                                                        const std::shared_ptr<const HelmRepo>& repo,
                                                        const ResolveClusterDeployOptions& options,
                                                        SourcedChartDeploymentList charts) {
  log::Print("Resolve-Cluster-Deploy ...");
  LogDone done;
  // The individual pass only sees problems that a chart itself causes, so a requirement that was
  // already unmet would slip through it. That is why the start must be consistent.
  if (auto consistent = CheckClusterConsistent(cluster); !consistent) {
    return std::unexpected(
        Wrap(consistent.error(), "the cluster doesn't start from a consistent state"));
  }
  resolveClusterState state = newResolveClusterState(cluster, repo, options, std::move(charts));
  std::string to_resolve;
  for (int index : state.to_resolve_charts) {
    const HelmChartDeployment& d = state.result.chart_deployments[index]->Deployment();
    to_resolve += fmt::format("    {}/{} (order: {})\n", d.chart_name, d.chart_version,
                              d.deploy_options.order);
  }
  log::Printf("Resolve-Cluster-Deploy: To resolve:\n{}", to_resolve);

  // Individual pass: each chart alone against the existing cluster.
  std::vector<int> fitting;
  // Fitting charts are gathered first and accepted afterwards, because addResolved erases from the
  // list being walked here. Each chart is thus judged against the same unchanged cluster, whatever
  // the order of the request.
  for (int index : state.to_resolve_charts) {
    const HelmChartDeployment& d = state.result.chart_deployments[index]->Deployment();
    HelmReleasePtr release = cluster.GetChartUpgradeRelease(d);
    // A chart's own provisions do not count in this check, so one that meets its own requirement
    // does not fit here. It is left to ResolveJointly, whose test cluster includes the chart.
    if (CheckClusterConsistentAfterUpgrade(cluster, release.get(), &d).consistent) {
      fitting.push_back(index);
    }
  }
  for (int index : fitting) ZARN_TRY(state.addResolved(nullptr, index));

  if (!state.to_resolve_charts.empty()) ZARN_TRY(ResolveJointly(state));

  // Also reached when charts stayed unresolved: ResolveJointly records that in the result and does
  // not return it as an error.
  ZARN_TRY(state.finalizeResult());
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // result would be copied.
  return std::move(state.result);
}

}  // namespace zarn::deployment
