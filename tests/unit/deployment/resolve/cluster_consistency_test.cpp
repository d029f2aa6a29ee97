/*
 * Tests how requirements are matched with provisions, first for single label pairs and then for
 * whole clusters built in memory from one-line release descriptions. The cluster tests turn a
 * result into one string with Dump and compare that, so the order and repetition of entries count
 * too. One group checks a cluster as it stands; the other asks what an upgrade, install or delete
 * would break before it is applied.
 */
#include "deployment/resolve/cluster_consistency.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "unit/deployment/cluster/cluster_builder.h"

namespace zarn::deployment {
namespace {

using testing::Chart;
using testing::Cluster;
using testing::Label;

// Prints the consistent flag next to the two lists, so a flag that contradicts them fails the
// comparison. Labels appear as {name value version} with empty parts kept, which is why a bare db
// reads "{db  }" with two spaces.
std::string Dump(const ConsistencyDetails& d) {
  return fmt::format("missing: {} broken: {} {}", FormatLabels(d.missing_requires),
                     FormatList(d.broken_releases), d.consistent ? "ok" : "inconsistent");
}

TEST(CheckRequiresToProvidesTest, MatchesNameValueAndVersion) {
  // In the constraint "^1.2 || >=3" one alternative is enough: 3.1.0 meets the second, while 2.1.0
  // is past the first and short of the second. The closing row reuses ">=1" after it was paired
  // with a bad version, to show that the constraint itself still works.
  struct Case {
    std::string requirement, provision;
    bool want;
  } cases[] = {
      {"db", "db@2.0.0", false},  // an unversioned requirement means <2
      {"db", "db", true},         // an unversioned provision is version 0
      {"db", "db@1.7.3", true},
      {"db", "db/main@1.9.9", true},  // no value asked: any value
      {"db", "DB@1.0.0", false},
      {"db/main@>=1", "db@1.0.0", false},
      {"db/main@>=1", "db/main@1.0.0", true},
      {"db/main@>=1", "db/other@1.0.0", false},
      {"db@>=1", "db/main@1.0.0", true},
      {"db@>=1.0", "db@1.1.0-rc1", false},  // pre-releases only for constraints naming one
      {"db@>=0", "db", true},
      {"db@>=1.0", "db", false},
      {"db@^1.2 || >=3", "db@3.1.0", true},
      {"db@^1.2 || >=3", "db@2.1.0", false},
      // Texts that do not parse satisfy nothing, also when seen again.
      {"db@not-a-constraint", "db@1.0.0", false},
      {"db@not-a-constraint", "db@1.0.0", false},
      {"db@>=1", "db@bogus", false},
      {"db@>=1", "db@bogus", false},
      {"db@>=1", "db@1.0.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requirement + " <- " + c.provision);
    EXPECT_EQ(CheckRequiresToProvides(Label(c.requirement), Label(c.provision)), c.want);
  }
}

TEST(CheckRequiresToProvidesTest, ManyDistinctTexts) {
  // More constraint and version texts than a resolution usually meets, each checked twice with
  // other texts in between: every answer must still be the one of its own texts.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 6000; ++i) {
      HelmDeploymentLabel requirement{.name = "db", .version = fmt::format(">={}.0.0", i)};
      // Odd i gives version i, which meets ">=i"; even i gives i-1, which does not. So 5 is
      // matched with 5.0.0 and accepted, 4 with 3.0.0 and refused. For i = 0 the text is "-1.0.0",
      // which is no valid version and is refused as well.
      HelmDeploymentLabel provision{.name = "db", .version = fmt::format("{}.0.0", i + i % 2 - 1)};
      ASSERT_EQ(CheckRequiresToProvides(requirement, provision), i % 2 == 1) << i;
    }
  }
}

// An unmet requirement adds one entry to both lists, so a release with two of them is named twice
// in the broken list.
TEST(CheckClusterConsistentTest, ReportsEveryUnmetRequirement) {
  struct Case {
    std::string name;
    std::vector<std::string> releases;
    std::string want;
  } cases[] = {
      {"empty", {}, "missing: [] broken: [] ok"},
      {"own provision", {"a 1.0.0 r:x p:x@1.0.0"}, "missing: [] broken: [] ok"},
      {"two unmet requirements of one release",
       {"web 1.0.0 r:db/pg@>=1.2 r:queue/fast", "db 1.0.0 p:db/pg@1.1.0"},
       "missing: [{db pg >=1.2} {queue fast }] broken: [web-v1 web-v1] inconsistent"},
      {"a provision of the wrong major",
       {"web 1.0.0 r:db", "db 2.0.0 p:db@2.0.0"},
       "missing: [{db  }] broken: [web-v1] inconsistent"},
      {"a deleted provider's empty list counts as absent",
       {"web 1.0.0 r:db"},
       "missing: [{db  }] broken: [web-v1] inconsistent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelmCluster cluster = Cluster(c.releases);
    EXPECT_EQ(Dump(CheckClusterConsistentDetails(cluster)), c.want);
    // The short form has to agree with the detailed one: it holds a value exactly when the
    // expected dump ends in " ok".
    EXPECT_EQ(CheckClusterConsistent(cluster).has_value(), c.want.ends_with(" ok"));
  }

  HelmCluster cluster = Cluster({"db 1.0.0 p:db", "web 1.0.0 r:db"});
  cluster.UpdateReleaseDeleted("db-v1");
  // The key outlives the deleted provider, so this covers a label that is still in the map but has
  // nobody left to provide it.
  ASSERT_TRUE(cluster.provides_map.contains("db"));
  auto err = CheckClusterConsistent(cluster);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(),
            "the cluster is in an inconsistent state (broken-releases: [web-v1]; "
            "missing-deployment-requirements: [{db  }])");
  EXPECT_EQ(GetHTTPStatus(err.error()), 0);
}

// A release alone means delete, a chart alone install, both together upgrade. Requirements that
// other releases lose go to the broken list only, while the missing list holds what the new chart
// itself needs, not counting its own provisions. When db-v1, which provided db and x, is replaced
// by a chart that provides db and requires x, web is still served but x is missing.
TEST(CheckClusterConsistentTest, AfterUpgradeInstallOrDelete) {
  struct Case {
    std::string name;
    std::vector<std::string> releases;
    std::string release;  // name of the release to replace or delete, "" for none
    std::string chart;    // "" for none
    std::string want;
  } cases[] = {
      {"delete of a provider that another release backs up",
       {"db 1.0.0 p:db", "db2 1.0.0 p:db", "web 1.0.0 r:db"},
       "db-v1",
       "",
       "missing: [] broken: [] ok"},
      {"delete of the only provider",
       {"db 1.0.0 p:db@1.0.0", "web 1.0.0 r:db", "api 1.0.0 r:db@>=1"},
       "db-v1",
       "",
       "missing: [] broken: [web-v1 api-v1] inconsistent"},
      {"delete does not report a requirement that was unmet before",
       {"db 1.0.0 p:db@0.5.0", "web 1.0.0 r:db@>=1"},
       "db-v1",
       "",
       "missing: [] broken: [] ok"},
      {"a requirement met by two provisions of the release is examined twice",
       {"db 1.0.0 p:db@1.0.0 p:db@1.5.0", "web 1.0.0 r:db"},
       "db-v1",
       "",
       "missing: [] broken: [web-v1 web-v1] inconsistent"},
      {"upgrade that keeps the provision",
       {"db 1.0.0 p:db@1.0.0", "web 1.0.0 r:db@^1"},
       "db-v1",
       "db 1.1.0 p:db@1.1.0",
       "missing: [] broken: [] ok"},
      {"upgrade whose provision the requirement no longer accepts",
       {"db 1.0.0 p:db@1.0.0", "web 1.0.0 r:db@~1.0"},
       "db-v1",
       "db 1.1.0 p:db@1.1.0",
       "missing: [] broken: [web-v1] inconsistent"},
      {"upgrade whose requirement only the replaced release met",
       {"db 1.0.0 p:db p:x", "web 1.0.0 r:db"},
       "db-v1",
       "db 1.1.0 p:db r:x",
       "missing: [{x  }] broken: [] inconsistent"},
      {"install of a chart that needs its own provision",
       {},
       "",
       "a 1.0.0 r:x p:x",
       "missing: [{x  }] broken: [] inconsistent"},
      {"install met by the cluster",
       {"db 1.0.0 p:db"},
       "",
       "web 1.0.0 r:db",
       "missing: [] broken: [] ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelmCluster cluster = Cluster(c.releases);
    // The pointer is borrowed from the cluster, which has to stay alive until the checks below are
    // done.
    const HelmRelease* release =
        c.release.empty() ? nullptr : cluster.release_deployments.at(c.release).get();
    // The "none" chart only fills the variable; when the case has no chart, the call below gets a
    // null pointer instead.
    HelmChartDeployment chart = Chart(c.chart.empty() ? "none 1.0.0" : c.chart);
    ConsistencyDetails got =
        CheckClusterConsistentAfterUpgrade(cluster, release, c.chart.empty() ? nullptr : &chart);
    EXPECT_EQ(Dump(got), c.want);
    if (release != nullptr && c.chart.empty()) {
      // Deleting must give the same answer as an upgrade to no chart.
      EXPECT_EQ(Dump(CheckClusterConsistentAfterDelete(cluster, *release)), Dump(got));
    }
  }
}

}  // namespace
}  // namespace zarn::deployment
