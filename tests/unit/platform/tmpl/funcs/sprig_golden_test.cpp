// Runs every case of tests/reference/golden/tmpl/sprig_cases.txt through the function library
// and compares output and error text with what Go's text/template with Sprig (and Helm's
// functions and engine conventions) answered: sprig_cases.jsonl, written by
// tests/reference/regen-sprig.sh from Debian's library versions. Where the versions Helm 3.16
// is built with (Sprig 3.3.0, mergo 1.0.1, xstrings 1.5.0, semver 3.3.0) answer otherwise,
// sprig_overrides.jsonl gives their answer and the reason.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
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
  std::istringstream overrides(
      ReadFile(SourcePath("tests/reference/golden/tmpl/sprig_overrides.jsonl")));
  for (std::string line; std::getline(overrides, line);) {
    auto j = nlohmann::json::parse(line);
    const std::string name = j["name"].get<std::string>();
    SCOPED_TRACE("override " + name);
    EXPECT_FALSE(j["reason"].get<std::string>().empty());
    auto it = golden.find(name);
    // Made against exactly this golden; a regenerated one needs the overrides regenerated too.
    if (it == golden.end() || it->second.out != j["old"]["out"].get<std::string>() ||
        it->second.err != j["old"]["err"].get<std::string>()) {
      ADD_FAILURE() << "stale override (run tests/reference/regen-helm316-overrides.sh)";
      continue;
    }
    it->second = {j["new"]["out"].get<std::string>(), j["new"]["err"].get<std::string>()};
  }

  int matched = 0;
  RunWithStack(512u << 20, [&] {
    for (const Case& c : *cases) {
      SCOPED_TRACE(c.name);
      auto it = golden.find(c.name);
      ASSERT_NE(it, golden.end()) << "no golden for " << c.name;
      std::optional<KnownCycleLeaks> leaks;
      if (c.name.find("cycle") != std::string::npos) leaks.emplace();
      Outcome got = RunCase(c);
      EXPECT_EQ(got.out, it->second.out) << "template: " << c.tmpl;
      EXPECT_EQ(got.err, it->second.err) << "template: " << c.tmpl;
      if (got.out == it->second.out && got.err == it->second.err) ++matched;
    }
  });
  std::cout << "matched " << matched << " of " << cases->size() << " cases\n";
}

// The function maps have exactly the names of Go's (sprig_names.txt and helm_names.txt, from
// the reference program), plus sha512sum, which Sprig gained after the version the goldens
// come from (Helm 3.16 ships it).
TEST(SprigGoldenTest, FunctionNamesMatchGo) {
  struct Row {
    std::string file;
    const FuncMap* funcs;
  };
  const FuncMap helm = HelmFuncs();
  for (const Row& row : {Row{"sprig_names.txt", &SprigFuncs()}, Row{"helm_names.txt", &helm}}) {
    SCOPED_TRACE(row.file);
    std::string text = ReadFile(SourcePath("tests/reference/golden/tmpl/" + row.file));
    ASSERT_FALSE(text.empty()) << "missing " << row.file << " (run tests/reference/regen-sprig.sh)";
    std::set<std::string> want;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) want.insert(line);
    }
    want.insert("sha512sum");
    std::set<std::string> got;
    for (const auto& [name, fn] : *row.funcs) got.insert(name);
    for (const auto& n : want) EXPECT_TRUE(got.contains(n)) << "missing function " << n;
    for (const auto& n : got) EXPECT_TRUE(want.contains(n)) << "extra function " << n;
  }
}

}  // namespace
}  // namespace zarn::tmpl::funcs_test
