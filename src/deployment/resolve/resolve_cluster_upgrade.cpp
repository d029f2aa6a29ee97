/*
 * Builds an upgraded model of the cluster, release by release, and collects the repository charts
 * that lead to it. A first pass copies over the releases that have no upgrade candidate and queues
 * the others. A second pass tries each queued release from its highest candidate downwards and
 * adds what resolves to the model, so later releases are resolved against earlier choices.
 */
#include "deployment/resolve/resolve_cluster_upgrade.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "deployment/chart/sourced_chart_deployment_repo.h"
#include "deployment/resolve/cluster_consistency.h"
#include "deployment/resolve/resolve_cluster_deploy.h"
#include "deployment/resolve/resolve_cluster_state.h"
#include "platform/semver/version.h"

namespace zarn::deployment {

Result<SourcedChartDeploymentList> ResolveClusterUpgrade(
    const HelmCluster& cluster, const std::shared_ptr<const HelmRepo>& repo) {
  if (auto consistent = CheckClusterConsistent(cluster); !consistent) {
    return std::unexpected(
        Wrap(consistent.error(), "the cluster doesn't start from a consistent state"));
  }
  HelmCluster upgraded;
  std::vector<HelmReleasePtr> releases;
  std::vector<std::unique_ptr<SourcedHelmChartDeploymentRepo>> candidates;
  SourcedChartDeploymentList upgrade_charts;
  std::set<std::string> urls;

  for (const auto& [name, release] : cluster.release_deployments) {
    const HelmChartDeployment& d = release->chart_deployment;
    // Without a parsable version no range can be formed, so the release is carried over unchanged.
    auto version = semver::NewVersion(d.chart_version);
    if (!version) {
      upgraded.UpdateReleaseDeployed(release);
      continue;
    }
    // The exclusive upper bound is the next major version, but at least 2: 0.3.1 searches ">0.3.1
    // <2", 1.4.0 searches ">1.4.0 <2" and 3.2.0 searches ">3.2.0 <4".
    uint64_t next_major = std::max<uint64_t>(version->Major() + 1, 2);
    auto candidate = NewChartDeploymentRepo(repo, d.chart_name,
                                            fmt::format(">{} <{}", d.chart_version, next_major));
    if (!candidate) {
      upgraded.UpdateReleaseDeployed(release);
      continue;
    }
    // Both lists grow together, so equal positions belong to the same release.
    releases.push_back(release);
    candidates.push_back(std::move(*candidate));
  }

  for (size_t i = 0; i < releases.size(); ++i) {
    const HelmReleasePtr& release = releases[i];
    SourcedChartDeploymentPtr candidate = std::move(candidates[i]);
    while (true) {
      const HelmChartDeployment& d = candidate->Deployment();
      auto resolved = ResolveClusterDeploy(upgraded, repo, {}, {candidate});
      if (!resolved) {
        return std::unexpected(
            WithInternalf(Wrap(resolved.error(), "failed to resolve a possible chart update"),
                          "chart: {}/{}", d.chart_name, d.chart_version));
      }
      if (resolved->IsResolved()) {
        for (const NewChart& c : resolved->new_charts) {
          // A chart that an earlier upgrade brought in as a dependency comes back here as the
          // upgrade of its own release; it is already listed, before the charts that need it.
          if (urls.insert(c.chart->RepoURL()).second) upgrade_charts.push_back(c.chart);
          // Runs for listed charts too, because the model must hold every chart this resolution
          // placed.
          upgraded.UpdateReleaseDeployed(ReleaseOf(*c.chart));
        }
        break;
      }
      // The failed version becomes the new exclusive upper bound, so each round searches a smaller
      // range and the loop ends. If 1.4.0 fails for a release at 1.0.0, the next range is ">1.0.0
      // <1.4.0".
      auto lower = NewChartDeploymentRepo(
          repo, d.chart_name,
          fmt::format(">{} <{}", release->chart_deployment.chart_version, d.chart_version));
      if (!lower) {
        upgraded.UpdateReleaseDeployed(release);
        break;
      }
      candidate = std::move(*lower);
    }
  }

  // Each candidate was resolved while releases queued after it could still be absent from the
  // model, so only a check of the finished model covers them all together.
  if (auto consistent = CheckClusterConsistent(upgraded); !consistent) {
    return std::unexpected(Wrap(consistent.error(), "failed to upgrade to a consistent cluster"));
  }
  return upgrade_charts;
}

}  // namespace zarn::deployment
