// Runs every case of tests/reference/golden/tmpl/core_cases.txt through the engine and compares
// output and error text with what Go's text/template answered (core_cases.jsonl, written by
// tests/reference/regen-tmpl.sh).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/tmpl/template.h"
#include "unit/platform/tmpl/tmpl_test_support.h"

namespace zarn::tmpl {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string GoldenDir() {
  const char* src = std::getenv("ZARN_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/reference/golden/tmpl/";
}

struct Row {
  std::string out;
  std::string err;
};

TEST(TmplGoldenTest, CoreCasesMatchGo) {
  std::string dir = GoldenDir();
  std::string cases_text = ReadFile(dir + "core_cases.txt");
  std::string golden_text = ReadFile(dir + "core_cases.jsonl");
  ASSERT_FALSE(cases_text.empty()) << "missing " << dir << "core_cases.txt (set ZARN_SOURCE_DIR)";
  ASSERT_FALSE(golden_text.empty())
      << "missing " << dir << "core_cases.jsonl (run tests/reference/regen-tmpl.sh)";
  auto cases = testing_support::ReadCases(cases_text);
  ASSERT_TRUE(cases) << cases.error().Text();

  std::map<std::string, Row> golden;
  std::istringstream lines(golden_text);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line);
    golden[j["name"].get<std::string>()] = {j["out"].get<std::string>(),
                                            j["err"].get<std::string>()};
  }
  ASSERT_EQ(golden.size(), cases->size())
      << "goldens out of date: run tests/reference/regen-tmpl.sh";

  int matched = 0;
  for (const auto& c : *cases) {
    SCOPED_TRACE(c.name);
    auto it = golden.find(c.name);
    ASSERT_NE(it, golden.end()) << "no golden for " << c.name;
    auto [out, err] = testing_support::RunCase(c);
    EXPECT_EQ(err, it->second.err) << "template: " << c.tmpl;
    EXPECT_EQ(out, it->second.out) << "template: " << c.tmpl;
    if (err == it->second.err && out == it->second.out) ++matched;
  }
  std::cout << "[ golden  ] " << matched << "/" << cases->size() << " template cases match Go\n";
}

}  // namespace
}  // namespace zarn::tmpl
