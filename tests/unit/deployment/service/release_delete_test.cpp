/*
 * Deploys two charts, one requiring the other, into an emulated cluster and checks which deletions
 * are refused, which go through and in what order. ReleaseDelete handles a single release and
 * refuses if others need it, while ReleaseDeleteWithDependents removes those first. After each
 * step the test compares the in-memory release_deployments or the stored records with what should
 * remain. The steps build on one another, so their order matters.
 */
#include "deployment/service/release_delete.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deployment/cluster/chart_operations.h"
#include "unit/deployment/cluster/chart_deploy_fixture.h"

namespace zarn::deployment {
namespace {

using ReleaseDeleteTest = ChartDeployTest;

TEST_F(ReleaseDeleteTest, DeletesRefuseToBreakReleasesOrTakeTheDependentsAlong) {
  // web requires the "db" that this chart provides, so db is deployed first and web is its
  // dependent in all the steps below.
  auto db = LocalChart("db", "1.0.0",
                       R"("nameType": "NAME", "provides": [{"name": "db", "version": "1.0.0"}])");
  auto web = LocalChart("web", "1.0.0", R"("nameType": "NAME", "requires": [{"name": "db"}])");
  ASSERT_TRUE(ChartDeploy(cluster_, db.get(), Values("password: d\n"), {}, nullptr));
  ASSERT_TRUE(ChartDeploy(cluster_, web.get(), Values("password: w\n"), {}, nullptr));

  auto unknown = ReleaseDelete(cluster_, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(GetHTTPStatus(unknown.error()), 404);
  EXPECT_EQ(GetMessage(unknown.error()), "helm release not found");
  EXPECT_EQ(GetHTTPStatus(ReleaseDeleteWithDependents(cluster_, "nope").error()), 404);

  auto refused = ReleaseDelete(cluster_, "db");
  ASSERT_FALSE(refused);
  EXPECT_EQ(GetHTTPStatus(refused.error()), 422);
  EXPECT_EQ(GetMessage(refused.error()), "delete breaks existing helm releases");
  EXPECT_NE(refused.error().Text().find("to-delete: db; would-break: [web]"), std::string::npos)
      << refused.error().Text();
  // The refusal came before any removal: the release record of db is still there.
  EXPECT_EQ(Records("db").size(), 1u);

  // An uninstall that fails half-way: the dependent before it stays deleted.
  ASSERT_TRUE(emu_->InjectError(
      {.method = "DELETE", .path = "/api/v1/namespaces/db/configmaps/db-cm", .status = 500}));
  auto broken = ReleaseDeleteWithDependents(cluster_, "db");
  ASSERT_FALSE(broken);
  EXPECT_EQ(GetMessage(broken.error()), "failed to delete a chart");
  EXPECT_EQ(cluster_.release_deployments.count("web"), 0u);
  EXPECT_EQ(cluster_.release_deployments.count("db"), 1u);
  EXPECT_TRUE(Records("web").empty());
  // The injected error has to go before the later steps, which delete db for real.
  ASSERT_TRUE(emu_->ClearFaults());

  // web was lost in the failed attempt and is put back; db is still listed, so its requirement can
  // be met. Nothing depends on web, so the plain delete accepts it.
  ASSERT_TRUE(ChartDeploy(cluster_, web.get(), Values("password: w\n"), {}, nullptr));
  auto deleted = ReleaseDelete(cluster_, "web");
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(*deleted, std::vector<std::string>{"web"});

  ASSERT_TRUE(ChartDeploy(cluster_, web.get(), Values("password: w\n"), {}, nullptr));
  deleted = ReleaseDeleteWithDependents(cluster_, "db");
  ASSERT_TRUE(deleted) << deleted.error().Text();
  // The returned names follow the order of deletion, dependents before the release they need.
  EXPECT_EQ(*deleted, (std::vector<std::string>{"web", "db"}));
  EXPECT_TRUE(cluster_.release_deployments.empty());
  EXPECT_TRUE(Records("db").empty());
  EXPECT_TRUE(Records("web").empty());
  EXPECT_NE(Log().find("Uninstalled db:1.0.0 (name: db namespace: db)\n"), std::string::npos)
      << Log();
}

}  // namespace
}  // namespace zarn::deployment
