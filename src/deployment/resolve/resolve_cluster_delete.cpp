/*
 * Lists what a delete takes along, by a depth-first walk over dependents. Collect asks
 * CheckClusterConsistentAfterDelete which releases a deletion would break, visits those, and
 * appends the release itself on the way back.
 */
#include "deployment/resolve/resolve_cluster_delete.h"

#include <set>
#include <string>

#include "deployment/resolve/cluster_consistency.h"

namespace zarn::deployment {
namespace {

void Collect(const HelmCluster& cluster, const HelmReleasePtr& release, std::set<std::string>& seen,
             std::set<std::string>& listed, std::vector<HelmReleasePtr>& out) {
  // Marked before the descent: if two releases require each other, marking afterwards would
  // recurse without end.
  seen.insert(release->name);
  for (const std::string& name :
       CheckClusterConsistentAfterDelete(cluster, *release).broken_releases) {
    if (seen.contains(name)) continue;
    auto it = cluster.release_deployments.find(name);
    if (it == cluster.release_deployments.end()) continue;
    Collect(cluster, it->second, seen, listed, out);
  }
  if (listed.insert(release->name).second) out.push_back(release);
}

}  // namespace

std::vector<HelmReleasePtr> ResolveClusterDelete(const HelmCluster& cluster,
                                                 const HelmReleasePtr& release) {
  std::set<std::string> seen, listed;
  std::vector<HelmReleasePtr> out;
  Collect(cluster, release, seen, listed, out);
  return out;
}

}  // namespace zarn::deployment
