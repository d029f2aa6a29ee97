// zarn-chart tpl against the Go reference's rendering of the same template and values files
// (tests/reference/golden/tmpl/helm_tpl/: cases.txt, answers in cases.jsonl). The test runs the
// built zarn-chart program, as a user would.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "unit/platform/tmpl/funcs/funcs_test_support.h"

namespace zarn::tmpl::funcs_test {
namespace {

struct ToolRun {
  std::string out, err;
  int exit = -1;
};

ToolRun RunTool(const std::string& dir, const std::string& args) {
  const char* bin = std::getenv("ZARN_BINARY_DIR");
  std::string tool = std::string(bin ? bin : "build") + "/bin/zarn-chart";
  // One file per process and call: CTest runs the tests of this file in parallel processes.
  static int calls = 0;
  std::string err_file = ::testing::TempDir() + "chart_tpl_stderr." + std::to_string(getpid()) +
                         "." + std::to_string(++calls) + ".txt";
  std::string cmd = "cd '" + dir + "' && TZ=" + kGoldenZone + " '" + tool + "' tpl " + args +
                    " 2>'" + err_file + "'";
  ToolRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = ReadFile(err_file);
  std::remove(err_file.c_str());
  return r;
}

TEST(HelmChartTplTest, RendersLikeHelm) {
  const char* bin = std::getenv("ZARN_BINARY_DIR");
  std::string tool = std::string(bin ? bin : "build") + "/bin/zarn-chart";
  ASSERT_TRUE(std::ifstream(tool).good()) << "missing " << tool << ": build the zarn-chart target";
  std::string dir = SourcePath("tests/reference/golden/tmpl/helm_tpl");
  std::string golden = ReadFile(dir + "/cases.jsonl");
  ASSERT_FALSE(golden.empty()) << "missing cases.jsonl (run tests/reference/regen-sprig.sh)";
  std::istringstream lines(golden);
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line);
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
