/*
 * Tests the `resolve` and `upgrades` commands of zarn-chart by calling ChartMain in-process with
 * string streams. One index file is written once and shared by all rows of a table, which pair a
 * command line with its exit status, exact standard output and a part of its error output. The
 * rows go from successful answers over missing charts and files to wrong command lines.
 */
#include "tools/chart_resolve.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "tools/chart_command.h"
#include "unit/deployment/resolve/resolve_builder.h"

namespace zarn::tools {
namespace {

TEST(ZarnChartResolveTest, ResolveAndUpgradesOfAnIndexFile) {
  testing::TempDir dir;
  const std::string index = dir / "index.yaml";
  // In an entry, `r:` names what the chart requires and `p:` what it provides, with an optional
  // version after the @. web 1.1.0 needs db 1.2 or newer, while web 1.0.0 takes any db; the rows
  // below turn on that difference.
  testing::WriteFile(index, deployment::testing::IndexText({
                                "web 1.1.0 r:db@>=1.2 order=10",
                                "web 1.0.0 r:db",
                                "db 1.2.0 p:db@1.2.0",
                                "db 1.0.0 p:db@1.0.0",
                                "cache 1.0.0 p:cache r:cache",
                            }));
  struct Case {
    std::vector<std::string> args;
    // 0 covers an answer of `isResolved` false as well, since that is a result and not a failure.
    // 1 is for charts or files that cannot be found or read, 2 for a wrong command line.
    int status;
    std::string out;  // exact standard output
    std::string err;  // a part of the error output
  } cases[] = {
      {{"resolve", "--index", index, "--installed", "db/1.0.0", "web"},
       0,
       R"({"isResolved":true,"newCharts":[{"chart":"db/1.2.0","requestIndex":-1,)"
       R"("upgradeType":"UPGRADE"},{"chart":"web/1.1.0","requestIndex":0,"upgradeType":""}],)"
       R"("dependencyCharts":["db/1.2.0"],"ignored":[],"unresolved":[],"nil":[],)"
       R"("missingRequires":[],"brokenReleases":[]})"
       "\n",
       ""},
      {{"resolve", "--index=" + index, "--installed=db/1.0.0", "--disable-upgrade", "web",
        "web/^1.0", "cache"},
       0,
       // cache needs its own provision, so it waits for the joint pass, where web fails it.
       R"({"isResolved":false,"newCharts":[],"dependencyCharts":[],"ignored":[1],)"
       R"("unresolved":[0,2],"nil":[],)"
       R"("missingRequires":[{"name":"db","version":"\u003e=1.2"}],"brokenReleases":["web-v1"]})"
       "\n",
       ""},
      {{"resolve", "--index", index, "--skip-dependencies", "web/1.0.0"},
       0,
       R"({"isResolved":false,"newCharts":[],"dependencyCharts":[],"ignored":[],)"
       R"("unresolved":[0],"nil":[],"missingRequires":[{"name":"db"}],"brokenReleases":["web-v1"]})"
       "\n",
       ""},
      {{"upgrades", "--index", index, "--installed", "db/1.0.0", "--installed", "web/1.0.0"},
       0,
       "[\"db/1.2.0\",\"web/1.1.0\"]\n",
       ""},
      {{"upgrades", "--index", index}, 0, "[]\n", ""},
      {{"resolve", "--index", index, "nope"}, 1, "", "Error: chart not found in repository"},
      {{"upgrades", "--index", index, "--installed", "db/9.9.9"},
       1,
       "",
       "Error: chart not found in repository"},
      {{"upgrades", "--index", dir / "missing.yaml"},
       1,
       "",
       "Error: failed to read the repository index"},
      {{"resolve", "web"}, 2, "", "--index is required"},
      {{"resolve", "--index", index}, 2, "", "usage: zarn-chart resolve"},
      {{"resolve", "--index", index, "--bogus", "web"}, 2, "", "unknown flag: --bogus"},
      {{"upgrades", "--index", index, "web"}, 2, "", "unexpected argument: web"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    deployment::testing::LogCapture logs;
    std::ostringstream out, err;
    EXPECT_EQ(ChartMain(c.args, out, err), c.status);
    EXPECT_EQ(out.str(), c.out);
    // An empty `err` is found in any text, so the rows with status 0 put no condition on the error
    // output.
    EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
  }
}

}  // namespace
}  // namespace zarn::tools
