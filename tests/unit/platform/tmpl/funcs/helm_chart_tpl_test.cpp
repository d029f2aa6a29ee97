// zarn-chart tpl against the Go reference's rendering of the same template and values files
// (tests/reference/golden/tmpl/helm_tpl/: cases.txt, answers in cases.jsonl). The test runs the
// built zarn-chart program, as a user would.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/golden.h"
#include "support/process.h"
#include "support/source.h"
#include "unit/platform/tmpl/funcs/funcs_test_support.h"

namespace zarn::tmpl::funcs_test {
namespace {

struct ToolRun {
  std::string out, err;
  int exit = -1;
};

// Runs zarn-chart tpl in `dir` with blank-separated arguments (the case files hold no quoting).
ToolRun RunTool(const std::string& dir, const std::string& args) {
  std::vector<std::string> argv = {zarn::testing::BinaryPath("bin/zarn-chart"), "tpl"};
  std::istringstream words(args);
  for (std::string w; words >> w;) argv.push_back(w);
  zarn::testing::ProcessOptions options;
  options.cwd = dir;
  options.env = {std::string("TZ=") + kGoldenZone};
  zarn::testing::ProcessResult p = zarn::testing::RunProcess(argv, options);
  EXPECT_TRUE(p.started) << p.error;
  EXPECT_FALSE(p.timed_out);
  return {p.out, p.err, p.exit_status};
}

TEST(HelmChartTplTest, RendersLikeHelm) {
  std::string tool = zarn::testing::BinaryPath("bin/zarn-chart");
  ASSERT_TRUE(std::filesystem::exists(tool))
      << "missing " << tool << ": build the zarn-chart target";
  std::string dir = SourcePath("tests/reference/golden/tmpl/helm_tpl");
  int n = 0;
  for (const nlohmann::json& j :
       zarn::testing::ReadJsonLines(dir + "/cases.jsonl", "tests/reference/regen-sprig.sh")) {
    std::string args = j["args"].get<std::string>();
    SCOPED_TRACE(args);
    ToolRun r = RunTool(dir, args);
    EXPECT_EQ(r.out, j["stdout"].get<std::string>());
    EXPECT_EQ(r.err, j["stderr"].get<std::string>());
    EXPECT_EQ(r.exit, j["exit"].get<int>());
    ++n;
  }
  EXPECT_GE(n, 10);
}

TEST(HelmChartTplTest, UsageErrors) {
  std::string dir = SourcePath("tests/reference/golden/tmpl/helm_tpl");
  for (std::string args : {"", "-f", "a.yaml b.yaml", "--bogus a.yaml"}) {
    SCOPED_TRACE(args);
    ToolRun r = RunTool(dir, args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("usage: zarn-chart tpl TEMPLATE_FILE"), std::string::npos) << r.err;
  }
  ToolRun r = RunTool(dir, "values-only.yaml --values=base-values.yaml -fdb-values.yaml");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("dbHost: db.local"), std::string::npos);
  EXPECT_NE(r.out.find("replicaCount: 2"), std::string::npos);
}

}  // namespace
}  // namespace zarn::tmpl::funcs_test
