// Runs every case of tests/reference/golden/tmpl/sprig_cases.txt through the function library
// and compares output and error text with what Go's text/template with Sprig (and Helm's
// functions and engine conventions) answered: sprig_cases.jsonl, written by
// tests/reference/regen-sprig.sh.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "unit/platform/tmpl/funcs/funcs_test_support.h"

namespace zarn::tmpl::funcs_test {
namespace {

TEST(SprigGoldenTest, CasesMatchGo) {
  UseGoldenZone();
  std::string cases_text = ReadFile(SourcePath("tests/reference/golden/tmpl/sprig_cases.txt"));
  std::string golden_text = ReadFile(SourcePath("tests/reference/golden/tmpl/sprig_cases.jsonl"));
  ASSERT_FALSE(cases_text.empty()) << "missing sprig_cases.txt (is ZARN_SOURCE_DIR set?)";
  ASSERT_FALSE(golden_text.empty())
      << "missing sprig_cases.jsonl (run tests/reference/regen-sprig.sh)";
  auto cases = ReadCases(cases_text);
  ASSERT_TRUE(cases) << cases.error().Text();

  std::map<std::string, Outcome> golden;
  std::istringstream lines(golden_text);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line);
    golden[j["name"].get<std::string>()] = {j["out"].get<std::string>(),
                                            j["err"].get<std::string>()};
  }
  ASSERT_EQ(golden.size(), cases->size())
      << "goldens out of date: run tests/reference/regen-sprig.sh";

  int matched = 0;
  RunWithStack(512u << 20, [&] {
    for (const Case& c : *cases) {
      SCOPED_TRACE(c.name);
      auto it = golden.find(c.name);
      ASSERT_NE(it, golden.end()) << "no golden for " << c.name;
      Outcome got = RunCase(c);
      EXPECT_EQ(got.out, it->second.out) << "template: " << c.tmpl;
      EXPECT_EQ(got.err, it->second.err) << "template: " << c.tmpl;
      if (got.out == it->second.out && got.err == it->second.err) ++matched;
    }
  });
  std::cout << "matched " << matched << " of " << cases->size() << " cases\n";
}

}  // namespace
}  // namespace zarn::tmpl::funcs_test
