/*
 * Tests the in-memory cluster model: releases by name, plus the indexes requires_map and
 * provides_map, which deploying and deleting have to keep in step. Models are built from one-line
 * chart texts and mostly compared as a dump of all three maps, so an entry left behind in one of
 * them shows up. Charts belong to one line when the chart name is equal and the major version too,
 * unless a NAME type lifts the second condition. The upgrade lookup relies on that rule and has to
 * follow each update and copy.
 */
#include "deployment/cluster/helm_cluster.h"

#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "platform/json/writer.h"
#include "unit/deployment/cluster/cluster_builder.h"

namespace zarn::deployment {
namespace {

using testing::Cluster;
using testing::Release;

// "releases: name=chart/version ... | requires: label:release ... | provides: ..." with every
// label name, empty lists included.
std::string Dump(const HelmCluster& c) {
  // Releases come out in name order, not in order of addition. The chart name is printed next to
  // the release name because a.b and a.c are both released as a-v1.
  std::vector<std::string> releases;
  for (const auto& [name, r] : c.release_deployments) {
    releases.push_back(name + "=" + r->chart_deployment.chart_name + "/" +
                       r->chart_deployment.chart_version);
  }
  return fmt::format("releases: {} | requires: {} | provides: {}", fmt::join(releases, " "),
                     testing::DumpLabels(c.requires_map), testing::DumpLabels(c.provides_map));
}

// db 1.0.0 is released as db-v1. Deploying db 1.2.0 has the same major, so it takes over that
// release and the old label entries go; db 2.0.0 becomes db-v2 beside it. With the name token both
// versions are called db, and the second replaces the first.
TEST(HelmClusterTest, UpdatesKeepReleasesAndLabelIndexesInStep) {
  struct Case {
    std::string name;
    std::vector<std::string> add;
    // Release names such as db-v1, not chart names, applied after the additions. The name nope
    // belongs to no release and its removal changes nothing.
    std::vector<std::string> remove;
    std::string want;
  } cases[] = {
      {"empty", {}, {}, "releases:  | requires:  | provides: "},
      {"labels in the order of addition",
       {"web 1.0.0 r:db r:cache p:http", "db 1.0.0 p:db", "api 1.0.0 r:db"},
       {},
       "releases: api-v1=api/1.0.0 db-v1=db/1.0.0 web-v1=web/1.0.0 | requires: cache:[web-v1] "
       "db:[web-v1,api-v1] | provides: db:[db-v1] http:[web-v1]"},
      {"an upgrade replaces the release of its line",
       {"db 1.0.0 p:db", "web 1.0.0 r:db", "db 1.2.0 p:db p:sql"},
       {},
       "releases: db-v1=db/1.2.0 web-v1=web/1.0.0 | requires: db:[web-v1] | provides: "
       "db:[db-v1] sql:[db-v1]"},
      {"a downgrade and a same version replace too",
       {"db 1.2.0 p:db", "db 1.0.0 p:db", "db 1.0.0 p:db"},
       {},
       "releases: db-v1=db/1.0.0 | requires:  | provides: db:[db-v1]"},
      {"another major is another line",
       {"db 1.0.0 p:db", "db 2.0.0 p:db"},
       {},
       "releases: db-v1=db/1.0.0 db-v2=db/2.0.0 | requires:  | provides: db:[db-v1,db-v2]"},
      {"NAME charts are one line across majors",
       {"db 1.0.0 name p:db", "db 2.0.0 name p:db"},
       {},
       "releases: db=db/2.0.0 | requires:  | provides: db:[db]"},
      // a.b and a.c both get the release name a-v1: the later takes the name, the earlier's
      // label entries stay.
      {"an unrelated release of the same name keeps its label entries",
       {"a.b 1.0.0 p:x", "a.c 1.0.0 p:y"},
       {},
       "releases: a-v1=a.c/1.0.0 | requires:  | provides: x:[a-v1] y:[a-v1]"},
      {"a delete leaves the label names with empty lists",
       {"db 1.0.0 p:db", "web 1.0.0 r:db"},
       {"db-v1", "nope"},
       "releases: web-v1=web/1.0.0 | requires: db:[web-v1] | provides: db:[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelmCluster cluster = Cluster(c.add);
    for (const std::string& name : c.remove) cluster.UpdateReleaseDeleted(name);
    EXPECT_EQ(Dump(cluster), c.want);
  }
}

TEST(HelmClusterTest, DeleteRemovesEntriesByReleaseObject) {
  // The replaced a.b release keeps its entry under x; deleting a-v1 (now a.c) must not take it.
  HelmCluster cluster = Cluster({"a.b 1.0.0 p:x", "a.c 1.0.0 p:x"});
  // Two entries under x although the release map holds one a-v1.
  ASSERT_EQ(cluster.provides_map["x"].size(), 2u);
  cluster.UpdateReleaseDeleted("a-v1");
  // Both entries read a-v1, so matching by name would have removed the two of them; matching by
  // object leaves the one of a.b.
  ASSERT_EQ(cluster.provides_map["x"].size(), 1u);
  EXPECT_EQ(cluster.provides_map["x"][0].release->chart_deployment.chart_name, "a.b");
}

TEST(HelmClusterTest, CopyIsIndependentAndSharesReleases) {
  HelmCluster cluster = Cluster({"db 1.0.0 p:db", "web 1.0.0 r:db"});
  HelmCluster copy = cluster.Copy();
  // Compares shared pointers, so both models hold the same object. That is harmless to
  // independence because releases are const and an update swaps the pointer.
  EXPECT_EQ(copy.release_deployments.at("db-v1"), cluster.release_deployments.at("db-v1"));
  // Replaces, deletes and adds in the copy, so a map still shared with the original would show in
  // the original's dump.
  copy.UpdateReleaseDeployed(Release("db 1.1.0 p:db"));
  copy.UpdateReleaseDeleted("web-v1");
  copy.UpdateReleaseDeployed(Release("cache 1.0.0 p:cache"));
  EXPECT_EQ(Dump(cluster),
            "releases: db-v1=db/1.0.0 web-v1=web/1.0.0 | requires: db:[web-v1] | provides: "
            "db:[db-v1]");
  EXPECT_EQ(Dump(copy),
            "releases: cache-v1=cache/1.0.0 db-v1=db/1.1.0 | requires: db:[] | provides: "
            "cache:[cache-v1] db:[db-v1]");
  // The other direction: the copy keeps its own db entry when the original loses db-v1.
  cluster.UpdateReleaseDeleted("db-v1");
  EXPECT_EQ(copy.provides_map.at("db").size(), 1u);
}

// db 2.0.0 finds nothing because 1.2.0 is of another major. api 3.0.0 is no NAME chart itself, but
// the deployed api is, and that is enough to match across majors.
TEST(HelmClusterTest, GetChartUpgradeType) {
  HelmCluster cluster = Cluster({"db 1.2.0 p:db", "web 2.0.0", "api 1.0.0 name"});
  struct Case {
    std::string chart, want_type, want_release;
  } cases[] = {
      {"db 1.3.0", "UPGRADE", "db-v1"},
      {"db 0.9.0", "DOWNGRADE", "db-v1"},
      {"db 1.2.0", "SAME_VERSION", "db-v1"},
      {"db 2.0.0", "", ""},
      {"web 1.9.0", "", ""},
      {"api 3.0.0", "UPGRADE", "api"},
      {"other 1.2.0", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chart);
    auto [type, release] = cluster.GetChartUpgradeType(testing::Chart(c.chart));
    EXPECT_EQ(type, c.want_type);
    // A missing release reads as "", so cases without a match need no branch of their own.
    EXPECT_EQ(release ? release->name : "", c.want_release);
    EXPECT_EQ(cluster.GetChartUpgradeRelease(testing::Chart(c.chart)), release);
  }
}

TEST(HelmClusterTest, GetChartUpgradeTypeFollowsUpdates) {
  // a.c takes a.b's release name; db-v1 is deleted; the copy gets db 1.1.0 back.
  HelmCluster cluster =
      Cluster({"a.b 1.0.0", "a.c 1.0.0", "db 1.0.0", "db 2.0.0", "x 2.0.0", "x 1.0.0"});
  cluster.UpdateReleaseDeleted("db-v1");
  // Taken after the delete, so db-v1 is back only in the copy: db 1.5.0 is an upgrade there and
  // unknown in the original.
  HelmCluster copy = cluster.Copy();
  copy.UpdateReleaseDeployed(Release("db 1.1.0"));
  struct Case {
    const HelmCluster* cluster;
    std::string chart, want;  // "TYPE release" or ""
  } cases[] = {
      {&cluster, "a.b 1.1.0", ""},
      {&cluster, "a.c 1.1.0", "UPGRADE a-v1"},
      {&cluster, "db 1.5.0", ""},
      {&cluster, "db 2.1.0", "UPGRADE db-v2"},
      {&copy, "db 1.5.0", "UPGRADE db-v1"},
      {&copy, "db 2.1.0", "UPGRADE db-v2"},
      // A NAME chart is of the line of both x releases; the first by release name answers.
      {&cluster, "x 3.0.0 name", "UPGRADE x-v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chart);
    auto [type, release] = c.cluster->GetChartUpgradeType(testing::Chart(c.chart));
    // The type alone is compared when there is no release, so "" demands that both are empty.
    EXPECT_EQ(release ? type + " " + release->name : type, c.want);
  }
}

TEST(HelmClusterTest, ReleaseJSON) {
  json::Writer w;
  WriteJSON(w, *Release("web 1.0.0 ns=shop"));
  EXPECT_EQ(w.str(), "{\"chartDeployment\":" + ToJSON(testing::Chart("web 1.0.0 ns=shop")) +
                         ",\"name\":\"web-v1\",\"namespace\":\"shop\"}");
}

}  // namespace
}  // namespace zarn::deployment
