/*
 * Checks which releases have to go when one is deleted, and in what order: dependents come before
 * the release they need, and the requested release comes last. A release counts as a dependent
 * only if no other provider is left for its requirement. Names are joined in the returned order,
 * so a repeated or misplaced release fails the comparison.
 */
#include "deployment/resolve/resolve_cluster_delete.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/deployment/cluster/cluster_builder.h"

namespace zarn::deployment {
namespace {

using testing::Cluster;

TEST(ResolveClusterDeleteTest, DependentsFirstEachOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> cluster;
    std::string release;
    std::string want;
  } cases[] = {
      {"nothing depends on it", {"a 1.0.0 p:x", "b 1.0.0"}, "a-v1", "a-v1"},
      {"another release provides the same",
       {"a 1.0.0 p:x", "a2 1.0.0 p:x", "b 1.0.0 r:x"},
       "a-v1",
       "a-v1"},
      {"dependents of dependents, each once",
       {"a 1.0.0 p:x", "b 1.0.0 r:x p:y", "c 1.0.0 r:x r:y"},
       "a-v1",
       "c-v1 b-v1 a-v1"},
      {"a dependent of the middle release only",
       {"a 1.0.0 p:x", "b 1.0.0 r:x p:y", "c 1.0.0 r:y"},
       "b-v1",
       "c-v1 b-v1"},
      {"releases that require each other",
       {"a 1.0.0 p:x r:y", "b 1.0.0 p:y r:x", "c 1.0.0 r:y"},
       "a-v1",
       "c-v1 b-v1 a-v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelmCluster cluster = Cluster(c.cluster);
    std::string got;
    for (const HelmReleasePtr& r :
         ResolveClusterDelete(cluster, cluster.release_deployments.at(c.release))) {
      if (!got.empty()) got += " ";
      got += r->name;
      // Compares pointers: the result has to hold the cluster's own release objects, not equal
      // copies.
      EXPECT_EQ(r, cluster.release_deployments.at(r->name));
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace zarn::deployment
