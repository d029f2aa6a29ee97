#include "deployment/resolve/resolve_cluster_upgrade.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/deployment/resolve/resolve_builder.h"

namespace zarn::deployment {
namespace {

using testing::Cluster;
using testing::LogCapture;
using testing::Repo;

TEST(ResolveClusterUpgradeTest, NewestResolvableVersionOfEachLine) {
  struct Case {
    std::string name;
    std::vector<std::string> cluster;
    std::vector<std::string> repo;
    std::string want;  // chart/version URL..., or "error: " and the error text
  } cases[] = {
      {"no releases", {}, {"web 1.1.0"}, ""},
      {"no release has a newer version",
       {"web 1.2.0", "db 1.0.0"},
       {"web 1.2.0", "web 1.1.0", "other 1.0.0"},
       ""},
      {"newer versions only in the next major", {"web 1.0.0"}, {"web 2.0.0", "web 1.0.0"}, ""},
      {"0.x and 1.x are one line, pre-releases excluded",
       {"web 0.9.0"},
       {"web 2.0.0", "web 1.6.0-rc1", "web 1.5.0", "web 1.2.0"},
       "web/1.5.0"},
      {"2.x stays below 3", {"web 2.1.0"}, {"web 3.0.0", "web 2.4.0", "web 1.9.0"}, "web/2.4.0"},
      {"the next lower candidate when the highest does not resolve",
       {"db 1.0.0"},
       {"db 1.3.0 r:nothing", "db 1.2.0 r:nothing", "db 1.1.0"},
       "db/1.1.0"},
      {"a release whose candidates never resolve stays",
       {"db 1.0.0", "web 1.0.0"},
       {"db 1.3.0 r:nothing", "db 1.1.0 r:nothing", "web 1.1.0"},
       "web/1.1.0"},
      {"repository charts a candidate needs come before it",
       {"web 1.0.0"},
       {"web 1.1.0 r:cache", "cache 1.0.0 p:cache"},
       "cache/1.0.0 web/1.1.0"},
      // a's candidate needs y, which only b's next version provides: b 1.1.0 comes in as a's
      // dependency and is not listed again as b's own upgrade.
      {"a dependency that is also an upgrade is listed once",
       {"a 1.0.0", "b 1.0.0"},
       {"a 1.1.0 r:y", "b 1.1.0 p:y"},
       "b/1.1.0 a/1.1.0"},
      {"inconsistent start",
       {"web 1.0.0 r:db"},
       {},
       "error: the cluster doesn't start from a consistent state: the cluster is in an "
       "inconsistent state (broken-releases: [web-v1]; missing-deployment-requirements: [{db  "
       "}])"},
      // a has no candidate and is in the upgraded cluster before b, whose candidate then starts
      // from a cluster that lacks a's provider.
      {"a release without candidate relying on one with a candidate",
       {"a 1.0.0 r:x", "b 1.0.0 p:x"},
       {"b 1.1.0 p:x"},
       "error: failed to resolve a possible chart update (chart: b/1.1.0): the cluster doesn't "
       "start from a consistent state: the cluster is in an inconsistent state (broken-releases: "
       "[a-v1]; missing-deployment-requirements: [{x  }])"},
      // b moves to 1.1.0 while z, whose candidate never resolves, is not yet back; z 1.0.0 then
      // needs the w of b 1.0.0.
      {"a release that stays needs what an upgrade took away",
       {"b 1.0.0 p:w@1.0.0", "z 1.0.0 r:w@~1.0"},
       {"b 1.1.0 p:w@1.1.0", "z 1.1.0 r:nothing"},
       "error: failed to upgrade to a consistent cluster: the cluster is in an inconsistent "
       "state (broken-releases: [z-v1]; missing-deployment-requirements: [{w  ~1.0}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;  // the resolutions' lines are not the subject here
    auto repo = Repo(c.repo);
    auto charts = ResolveClusterUpgrade(Cluster(c.cluster), repo);
    std::string got;
    if (!charts) {
      got = "error: " + charts.error().Text();
    } else {
      for (const auto& chart : *charts) {
        if (!got.empty()) got += " ";
        got += testing::ChartName(*chart);
        EXPECT_EQ(chart->RepoURL(), "https://repo.example/charts/" +
                                        chart->Deployment().chart_name + "-" +
                                        chart->Deployment().chart_version + ".tgz");
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace zarn::deployment
