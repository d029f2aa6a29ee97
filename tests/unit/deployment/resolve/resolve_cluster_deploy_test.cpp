/*
 * Tests the planning of a deployment: given a cluster, an optional chart repository, options and
 * requested charts, which charts get deployed, in what order, and which are left unresolved and
 * why. Most tests describe their input as text lines and compare a one-line dump of the result, or
 * the error text. Others look at the captured log, since it shows the path of the search and not
 * just its outcome. The last test fills in a result by hand and checks only how it is reported.
 */
#include "deployment/resolve/resolve_cluster_deploy.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/deployment/resolve/resolve_builder.h"

namespace zarn::deployment {
namespace {

using testing::Cluster;
using testing::Dump;
using testing::LogCapture;
using testing::Repo;
using testing::Requested;

// One resolver run. The field want holds the dump of the result or, if the call fails, "error: "
// and the error text.
struct Scenario {
  std::string name;
  std::vector<std::string> cluster;
  std::vector<std::string> repo;  // empty: no repository
  ResolveClusterDeployOptions options;
  std::vector<std::string> requested;
  std::string want;
};

constexpr ResolveClusterDeployOptions kDefault{};
// Blocks any chart that would replace an installed release, whether requested or found as a
// dependency. Requesting the installed version again is blocked too.
constexpr ResolveClusterDeployOptions kNoUpgrade{.disable_upgrade = true};
// With this set a missing requirement stays missing even if the repository has a provider for it.
constexpr ResolveClusterDeployOptions kNoDependencies{.skip_dependencies = true};

// Turns an error into text instead of asserting, so a scenario that fails unexpectedly shows its
// message in the string comparison.
std::string Resolve(const Scenario& s) {
  HelmCluster cluster = Cluster(s.cluster);
  auto result = ResolveClusterDeploy(cluster, s.repo.empty() ? nullptr : Repo(s.repo), s.options,
                                     Requested(s.requested));
  if (!result) return "error: " + result.error().Text();
  return Dump(*result);
}

// Charts are first tried one by one against the installed cluster; those that do not fit are then
// tried together, with the repository's help, and succeed or fail as a group. With web requiring
// db, api requiring a label nobody has, and app requiring nothing, app fits alone. The repository
// could serve web, but api cannot be met, so both stay unresolved and the db chart is not deployed
// either.
TEST(ResolveClusterDeployTest, Scenarios) {
  // In the expected text the number after # is the chart's position in the request, or -1 for a
  // chart taken from the repository, and the resolved list follows the deploy order. Charts of one
  // name and major version compete for one place: of web 1.2.0, 1.3.0, 1.3.0, an empty slot and
  // 2.0.0, positions 1 and 4 are kept, 0 and 2 are ignored, and 3 is reported as nil.
  const Scenario scenarios[] = {
      {"empty request", {}, {}, kDefault, {}, "new: [] | resolved"},
      {"only empty slots", {}, {}, kDefault, {"", ""}, "new: [] nil: [0 1] | resolved"},
      // app (order 10), web (order 0, requires db), dbchart (order 5, provides db) in resolution
      // order deploy as dbchart, web, app.
      {"dependency before its user whatever the orders",
       {},
       {"dbchart 1.0.0 order=5 p:db"},
       kDefault,
       {"app 1.0.0 order=10", "web 1.0.0 r:db"},
       "new: [dbchart/1.0.0#-1 web/1.0.0#1 app/1.0.0#0] resolved: [1 0] deps: [dbchart/1.0.0] "
       "| resolved"},
      {"the same with every chart requested",
       {},
       {},
       kDefault,
       {"app 1.0.0 order=10", "web 1.0.0 r:db", "dbchart 1.0.0 order=5 p:db"},
       "new: [dbchart/1.0.0#2 web/1.0.0#1 app/1.0.0#0] resolved: [2 1 0] | resolved"},
      {"highest requested version of a line, first of equal ones",
       {},
       {},
       kDefault,
       {"web 1.2.0", "web 1.3.0", "web 1.3.0", "", "web 2.0.0"},
       "new: [web/1.3.0#1 web/2.0.0#4] resolved: [1 4] nil: [3] ignored: [0 2] | resolved"},
      {"requested versions of a line replace the installed one",
       {"web 1.2.0", "db 1.0.0"},
       {},
       kDefault,
       {"web 1.3.0", "db 1.0.0"},
       "new: [web/1.3.0#0:UPGRADE db/1.0.0#1:SAME_VERSION] resolved: [0 1] | resolved"},
      {"missing requirement without a repository",
       {},
       {},
       kDefault,
       {"web 1.0.0 r:db@>=1"},
       "new: [] unresolved: [0] missing: [{db  >=1}] broken: [web-v1] | unresolved"},
      {"highest provider whose own requirements can be met",
       {},
       {"db 1.5.0 p:db@1.5.0 r:storage", "db 1.4.0 p:db@1.4.0", "db 1.3.0 p:db@1.3.0"},
       kDefault,
       {"web 1.0.0 r:db@>=1"},
       "new: [db/1.4.0#-1 web/1.0.0#0] resolved: [0] deps: [db/1.4.0] | resolved"},
      {"providers needed by a provider come before it",
       {},
       {"db 1.0.0 p:db r:storage", "disk 1.0.0 p:storage"},
       kDefault,
       {"web 1.0.0 r:db"},
       "new: [disk/1.0.0#-1 db/1.0.0#-1 web/1.0.0#0] resolved: [0] deps: [disk/1.0.0 db/1.0.0] "
       "| resolved"},
      {"repository charts that require each other",
       {},
       {"a 1.0.0 p:x r:y", "b 1.0.0 p:y r:x"},
       kDefault,
       {"web 1.0.0 r:x"},
       "new: [b/1.0.0#-1 a/1.0.0#-1 web/1.0.0#0] resolved: [0] deps: [b/1.0.0 a/1.0.0] | "
       "resolved"},
      {"a repository version of a requested line is never a dependency",
       {},
       {"db 1.5.0 p:db@1.5.0"},
       kDefault,
       {"web 1.0.0 r:db@>=1.5", "db 1.0.0 p:db@1.0.0"},
       "new: [db/1.0.0#1] resolved: [1] unresolved: [0] missing: [{db  >=1.5}] broken: [web-v1] "
       "| unresolved"},
      {"a dependency may upgrade an installed release",
       {"db 1.0.0 p:db@1.0.0"},
       {"db 1.2.0 p:db@1.2.0"},
       kDefault,
       {"web 1.0.0 r:db@>=1.2"},
       "new: [db/1.2.0#-1 web/1.0.0#0] resolved: [0] deps: [db/1.2.0:UPGRADE] | resolved"},
      {"no upgrading dependencies when upgrades are disabled",
       {"db 1.0.0 p:db@1.0.0"},
       {"db 1.2.0 p:db@1.2.0"},
       kNoUpgrade,
       {"web 1.0.0 r:db@>=1.2"},
       "new: [] unresolved: [0] missing: [{db  >=1.2}] broken: [web-v1] | unresolved"},
      {"no re-deploying the installed version when upgrades are disabled",
       {"web 1.0.0", "api 1.0.0"},
       {},
       kNoUpgrade,
       {"web 1.0.0", "api 1.1.0", "app 1.0.0"},
       "new: [app/1.0.0#2] resolved: [2] unresolved: [0 1] broken: [web-v1 api-v1] | "
       "unresolved"},
      {"no repository search when dependencies are skipped",
       {},
       {"db 1.0.0 p:db"},
       kNoDependencies,
       {"web 1.0.0 r:db"},
       "new: [] unresolved: [0] missing: [{db  }] broken: [web-v1] | unresolved"},
      {"the remaining charts are decided together",
       {},
       {"db 1.0.0 p:db"},
       kDefault,
       {"web 1.0.0 r:db", "api 1.0.0 r:nothing", "app 1.0.0"},
       "new: [app/1.0.0#2] resolved: [2] unresolved: [0 1] missing: [{nothing  }] broken: "
       "[api-v1] | unresolved"},
      {"charts that fit alone stay resolved even when they conflict",
       {"db 1.0.0 p:db"},
       {},
       kDefault,
       {"db 1.1.0", "api 1.0.0 r:db"},
       "new: [db/1.1.0#0:UPGRADE api/1.0.0#1] resolved: [0 1] | resolved"},
      // The joint pass starts from the conflict above: it shows as a missing requirement, which
      // only a repository provider can repair.
      {"a conflict of the individual pass fails the joint pass",
       {"db 1.0.0 p:db"},
       {},
       kDefault,
       {"db 1.1.0", "api 1.0.0 r:db", "app 1.0.0 r:x"},
       "new: [db/1.1.0#0:UPGRADE api/1.0.0#1] resolved: [0 1] unresolved: [2] missing: [{db  } "
       "{x  }] broken: [api-v1 app-v1] | unresolved"},
      {"the repository repairs a conflict of the individual pass",
       {"db 1.0.0 p:db"},
       {"db2 1.0.0 p:db", "xp 1.0.0 p:x"},
       kDefault,
       {"db 1.1.0", "api 1.0.0 r:db", "app 1.0.0 r:x"},
       "new: [db/1.1.0#0:UPGRADE db2/1.0.0#-1 api/1.0.0#1 xp/1.0.0#-1 app/1.0.0#2] resolved: [0 "
       "1 2] deps: [db2/1.0.0 xp/1.0.0] | resolved"},
      // Both requirements are searched: the second search finds db's line filled and takes the
      // next provider.
      {"a label missing twice is searched twice",
       {},
       {"db 1.0.0 p:db", "pg 1.0.0 p:db"},
       kDefault,
       {"web 1.0.0 r:db", "api 1.0.0 r:db"},
       "new: [db/1.0.0#-1 pg/1.0.0#-1 web/1.0.0#0 api/1.0.0#1] resolved: [0 1] deps: [db/1.0.0 "
       "pg/1.0.0] | resolved"},
      {"a second search that finds nothing after the first satisfied the label",
       {},
       {"db 1.0.0 p:db"},
       kDefault,
       {"web 1.0.0 r:db", "api 1.0.0 r:db"},
       "new: [db/1.0.0#-1 web/1.0.0#0 api/1.0.0#1] resolved: [0 1] deps: [db/1.0.0] | resolved"},
      {"a chart meets its own requirement in the joint pass",
       {},
       {},
       kDefault,
       {"a 1.0.0 r:x p:x"},
       "new: [a/1.0.0#0] resolved: [0] | resolved"},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    LogCapture logs;
    EXPECT_EQ(Resolve(s), s.want);
  }
}

// Covers the sorting alone; no scenario here has a repository. Requirements between new charts
// come first, then the adjusted order, then the position in the request.
TEST(ResolveClusterDeployTest, DeployOrder) {
  // In the first scenario the adjusted orders are db -5, app -1, cache 0, q 0 and web 3, which
  // gives the positions 1 0 3 4 2. In the last one a and b wait for each other, so c is placed
  // first in spite of its higher order, and the other two follow in request order.
  const Scenario scenarios[] = {
      // db: a downgrade to order 0 takes the replaced version's downgrade order (-5); web: a
      // downgrade with its own order keeps it; q: an upgrade ignores the downgrade order; cache:
      // a new line ignores its own; cache and q keep their request order.
      {"adjusted orders",
       {"db 1.5.0 down=-5", "web 1.0.0 down=-9", "q 1.0.0 down=-30"},
       {},
       kDefault,
       {"app 1.0.0 order=-1", "db 1.2.0", "web 0.9.0 order=3", "cache 1.0.0 down=-20", "q 1.1.0"},
       "new: [db/1.2.0#1:DOWNGRADE app/1.0.0#0 cache/1.0.0#3 q/1.1.0#4:UPGRADE "
       "web/0.9.0#2:DOWNGRADE] resolved: [1 0 3 4 2] | resolved"},
      {"a new provider goes first even when the cluster provides the label",
       {"db 1.0.0 p:db"},
       {},
       kDefault,
       {"web 1.0.0 r:db", "db2 1.0.0 p:db"},
       "new: [db2/1.0.0#1 web/1.0.0#0] resolved: [1 0] | resolved"},
      {"a chart is not held back by its own provisions",
       {"base 1.0.0 p:x"},
       {},
       kDefault,
       {"z 1.0.0 r:x p:x", "y 1.0.0"},
       "new: [z/1.0.0#0 y/1.0.0#1] resolved: [0 1] | resolved"},
      {"charts in a cycle come after the charts that could be placed",
       {},
       {},
       kDefault,
       {"a 1.0.0 r:y p:x", "b 1.0.0 r:x p:y", "c 1.0.0 order=5"},
       "new: [c/1.0.0#2 a/1.0.0#0 b/1.0.0#1] resolved: [2 0 1] | resolved"},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // A capture per scenario keeps the warning of one scenario out of the check of another.
    LogCapture logs;
    EXPECT_EQ(Resolve(s), s.want);
    // The warning must appear for the cycle scenario and for no other. That scenario is recognised
    // by the start of its name, so renaming it changes what is expected here.
    EXPECT_EQ(logs.Has("Resolve-Cluster-Deploy: Circular dependencies between remaining charts, "
                       "giving up on sorting them"),
              s.name.starts_with("charts in a cycle"));
  }
}

// Pins the complete log of a run without a repository search. The installed db already meets web's
// requirement when web is tried, so dbchart from the repository is not looked up and does not
// appear. In the sorted part db comes before web, although both have order 0 and web was requested
// first, because the new db provides what web requires.
TEST(ResolveClusterDeployTest, LogsItsSteps) {
  LogCapture logs;
  HelmCluster cluster = Cluster({"db 1.0.0 p:db@1.0.0"});
  auto result = ResolveClusterDeploy(
      cluster, Repo({"dbchart 1.0.0 order=5 p:db"}), {},
      Requested({"app 1.0.0 order=10", "web 1.0.0 r:db", "db 0.9.0 p:db@0.9.0", "web 1.0.0"}));
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  const std::vector<std::string> want = {
      "Resolve-Cluster-Deploy ...",
      "Ignoring duplicate chart: web/1.0.0",
      "Resolve-Cluster-Deploy: To resolve:\n"
      "    app/1.0.0 (order: 10)\n"
      "    web/1.0.0 (order: 0)\n"
      "    db/0.9.0 (order: 0)",
      "Resolve-Cluster-Deploy: Resolved requested chart: app/1.0.0",
      "Resolve-Cluster-Deploy: Resolved requested chart: web/1.0.0",
      "Resolve-Cluster-Deploy: Resolved requested chart: db/0.9.0",
      "Resolve-Cluster-Deploy: Sorted result:\n"
      "    db/0.9.0 (adjusted order: 0) [requested][upgrade: DOWNGRADE]\n"
      "    web/1.0.0 (adjusted order: 0) [requested]\n"
      "    app/1.0.0 (adjusted order: 10) [requested]",
      "Resolve-Cluster-Deploy ... done",
  };
  // Compares the whole list, so an added, dropped or reordered log line fails the test.
  EXPECT_EQ(logs.lines, want);
}

// Follows a search that has to back out of a candidate. db 1.5.0 is tried first but needs storage,
// which no chart provides; db 1.4.0 needs disk, which disk 1.0.0 provides, so it matches. The
// requirement of app then finds nothing and the joint attempt fails. Web is left unresolved with
// it, although a provider for web had been found.
TEST(ResolveClusterDeployTest, LogsTheRepositorySearch) {
  LogCapture logs;
  auto result = ResolveClusterDeploy(
      HelmCluster{},
      Repo({"db 1.5.0 p:db@1.5.0 r:storage", "db 1.4.0 p:db@1.4.0 r:disk", "disk 1.0.0 p:disk"}),
      {}, Requested({"web 1.0.0 r:db@>=1", "app 1.0.0 r:none"}));
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  std::vector<std::string> search;
  for (const std::string& line : logs.lines) {
    // Keeps only the lines about the search and its outcome, so this test does not depend on the
    // wording of the general steps.
    if (line.starts_with("Resolve-Cluster-Deploy: Repo search") ||
        line.starts_with("Resolve-Cluster-Deploy: Test cluster") ||
        line.starts_with("Resolve-Cluster-Deploy: Unresolved")) {
      search.push_back(line);
    }
  }
  // A search logs one line when it starts and another when it ends. The lines of a nested search
  // stand between those two, which is why disk is matched before the db chart that needs it.
  const std::vector<std::string> want = {
      "Resolve-Cluster-Deploy: Repo search: [depth 0] Requirement: {db  >=1} ... ",
      "Resolve-Cluster-Deploy: Repo search: .[depth 1] Requirement: {storage  } ... ",
      "Resolve-Cluster-Deploy: Repo search: .[depth 1] Requirement: {storage  } ... None found",
      "Resolve-Cluster-Deploy: Repo search: [depth 0] Chart db/1.5.0 - No match "
      "(missing-requires: [{storage  }])",
      "Resolve-Cluster-Deploy: Repo search: .[depth 1] Requirement: {disk  } ... ",
      "Resolve-Cluster-Deploy: Repo search: .[depth 1] Requirement: {disk  } ... Match Chart "
      "disk/1.0.0",
      "Resolve-Cluster-Deploy: Repo search: [depth 0] Requirement: {db  >=1} ... Match Chart "
      "db/1.4.0",
      "Resolve-Cluster-Deploy: Repo search: [depth 0] Requirement: {none  } ... ",
      "Resolve-Cluster-Deploy: Repo search: [depth 0] Requirement: {none  } ... None found",
      "Resolve-Cluster-Deploy: Test cluster inconsistent: missingRequires: [{none  }]; "
      "brokenReleases: [app-v1]",
      "Resolve-Cluster-Deploy: Unresolved chart: web:1.0.0",
      "Resolve-Cluster-Deploy: Unresolved chart: app:1.0.0",
  };
  EXPECT_EQ(search, want);
  // The missing list names only the label without a provider, and only app is called broken: the
  // search had met web's requirement before the attempt failed.
  EXPECT_EQ(Dump(*result),
            "new: [] unresolved: [0 1] missing: [{none  }] broken: [app-v1] | unresolved");
}

// Web needs a, a needs b and b needs c, so the search for c runs at depth 2 and its log line
// carries two dots. The providers are deployed in the opposite direction: c, b, a, then web.
TEST(ResolveClusterDeployTest, SearchDepthIsShownWithDots) {
  LogCapture logs;
  auto result = ResolveClusterDeploy(HelmCluster{},
                                     Repo({"a 1.0.0 p:a r:b", "b 1.0.0 p:b r:c", "c 1.0.0 p:c"}),
                                     {}, Requested({"web 1.0.0 r:a"}));
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_TRUE(logs.Has(
      "Resolve-Cluster-Deploy: Repo search: ..[depth 2] Requirement: {c  } ... Match Chart "
      "c/1.0.0"));
  EXPECT_EQ(Dump(*result),
            "new: [c/1.0.0#-1 b/1.0.0#-1 a/1.0.0#-1 web/1.0.0#0] resolved: [0] deps: [c/1.0.0 "
            "b/1.0.0 a/1.0.0] | resolved");
}

TEST(ResolveClusterDeployTest, DisabledUpgradeIsLogged) {
  LogCapture logs;
  auto result =
      ResolveClusterDeploy(Cluster({"web 1.0.0"}), nullptr, kNoUpgrade, Requested({"web 1.1.0"}));
  // A blocked upgrade is not an error of the call; the log line checked below names the chart and
  // the release it would have replaced.
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_TRUE(
      logs.Has("Upgrading a release is disabled. Chart: web/1.1.0 would upgrade release: web-v1"));
}

TEST(ResolveClusterDeployTest, Errors) {
  struct Case {
    std::string name;
    std::vector<std::string> cluster;
    std::vector<std::string> requested;
    std::string want;
    // A cluster that is inconsistent from the start gives 0, while a clash caused by the requested
    // charts gives 422.
    int status;
  } cases[] = {
      {"inconsistent starting cluster",
       {"web 1.0.0 r:db"},
       {"app 1.0.0"},
       "the cluster doesn't start from a consistent state: the cluster is in an inconsistent "
       "state (broken-releases: [web-v1]; missing-deployment-requirements: [{db  }])",
       0},
      // a.b and a.c both get the release name a-v1.
      {"a requested chart takes the name of an unrelated release",
       {"a.b 1.0.0"},
       {"a.c 1.0.0"},
       "failed to resolve chart deployments - charts share a release name (Invalid requirements "
       "resolving (initial releases (1) + new charts (1) != final releases (1) + upgrade count "
       "(0)))",
       422},
      {"two requested charts of one release name",
       {},
       {"a.b 1.0.0", "a.c 1.0.0"},
       "failed to resolve chart deployments - charts share a release name (Invalid requirements "
       "resolving (initial releases (0) + new charts (2) != final releases (1) + upgrade count "
       "(0)))",
       422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto result = ResolveClusterDeploy(Cluster(c.cluster), nullptr, {}, Requested(c.requested));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), c.want);
    EXPECT_EQ(GetHTTPStatus(result.error()), c.status);
    // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
    // logged.
    ASSERT_FALSE(logs.lines.empty());
    // The closing line has to be logged when the call fails, too.
    EXPECT_EQ(logs.lines.back(), "Resolve-Cluster-Deploy ... done");
  }
}

// The request is chosen so that the plan upgrades a release, adds one and pulls one in from the
// repository. Had the plan been applied to the caller's cluster, there would be three releases
// instead of one, db would be at 1.1.0, and the maps would have entries for cache and for the
// requirement on db.
TEST(ResolveClusterDeployTest, ResolutionLeavesTheClusterUnchanged) {
  HelmCluster cluster = Cluster({"db 1.0.0 p:db"});
  auto result = ResolveClusterDeploy(cluster, Repo({"cache 1.0.0 p:cache"}), {},
                                     Requested({"db 1.1.0 p:db", "web 1.0.0 r:db r:cache"}));
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_TRUE(result->IsResolved());
  ASSERT_EQ(cluster.release_deployments.size(), 1u);
  EXPECT_EQ(cluster.release_deployments.at("db-v1")->chart_deployment.chart_version, "1.0.0");
  EXPECT_FALSE(cluster.provides_map.contains("cache"));
  EXPECT_FALSE(cluster.requires_map.contains("db"));
}

// A report gives a single reason, the first that applies: missing requirements, then broken
// releases, then unresolved charts alone. The second case sets a broken release as well, yet its
// message leaves it out. The unresolved charts are listed after the reason in each failing case.
TEST(ReportUnresolvedTest, SaysWhyInOrderOfWeight) {
  auto charts = Requested({"web 1.0.0", "api 2.0.0"});
  struct Case {
    std::string name;
    std::vector<HelmDeploymentLabel> missing;
    std::vector<std::string> broken;
    // Positions in the requested list, which the report turns into names: 1 becomes api/2.0.0.
    std::set<int> unresolved;
    std::string want;  // "" when resolved
  } cases[] = {
      {"resolved", {}, {}, {}, ""},
      {"missing requirements first",
       {{.name = "db", .version = ">=1"}, {.name = "q", .value = "fast"}},
       {"x-v1"},
       {0, 1},
       "failed to resolve chart deployments - charts have missing deployment requirements "
       "(missing-requires: [{db  >=1} {q fast }]; unresolved-charts: [web/1.0.0 api/2.0.0])"},
      {"then broken releases",
       {},
       {"x-v1", "y-v2"},
       {1},
       "failed to resolve chart deployments - charts break existing helm releases "
       "(broken-releases: [x-v1 y-v2]; unresolved-charts: [api/2.0.0])"},
      {"then unresolved charts",
       {},
       {},
       {0},
       "failed to resolve chart deployments (unresolved-charts: [web/1.0.0])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is created from the requested charts because the report needs them to look up
    // those names.
    ResolveClusterDeployResult r = NewResolveClusterDeployResult(charts);
    r.missing_requires = c.missing;
    r.broken_releases = c.broken;
    r.unresolved_charts = c.unresolved;
    // IsResolved and ReportUnresolved have to agree: the report holds a value exactly when the
    // result counts as resolved.
    EXPECT_EQ(r.IsResolved(), c.want.empty());
    auto reported = r.ReportUnresolved();
    ASSERT_EQ(reported.has_value(), c.want.empty());
    if (!reported) {
      EXPECT_EQ(reported.error().Text(), c.want);
      EXPECT_EQ(GetHTTPStatus(reported.error()), 422);
    }
  }
}

}  // namespace
}  // namespace zarn::deployment
