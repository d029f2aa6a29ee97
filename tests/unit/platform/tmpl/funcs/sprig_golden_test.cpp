// Runs every case of tests/reference/golden/tmpl/sprig_cases.txt through the function library
// and compares output and error text with what Go's text/template with Sprig (and Helm's
// functions and engine conventions) answered: sprig_cases.jsonl, written by
// tests/reference/regen-sprig.sh from Debian's library versions. Where the versions Helm 3.16
// is built with (Sprig 3.3.0, mergo 1.0.1, xstrings 1.5.0, semver 3.3.0) answer otherwise,
// sprig_overrides.jsonl gives their answer and the reason.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "support/golden.h"
#include "unit/platform/tmpl/funcs/funcs_test_support.h"

namespace zarn::tmpl::funcs_test {
namespace {

TEST(SprigGoldenTest, CasesMatchGo) {
  UseGoldenZone();
  const std::string case_file = "tests/reference/golden/tmpl/sprig_cases.txt";
  std::string cases_text = ReadFile(SourcePath(case_file));
  ASSERT_FALSE(cases_text.empty()) << "missing " << case_file;
  auto cases = ReadCases(cases_text);
  ASSERT_TRUE(cases) << cases.error().Text();

  zarn::testing::GoldenSpec spec;
  spec.golden = "tests/reference/golden/tmpl/sprig_cases.jsonl";
  spec.overrides = "tests/reference/golden/tmpl/sprig_overrides.jsonl";
  spec.regen = "tests/reference/regen-sprig.sh, then tests/reference/regen-helm316-overrides.sh";
  spec.fields = {"out", "err"};
  zarn::testing::GoldenResult result;
  RunWithStack(512u << 20, [&] {
    result =
        zarn::testing::RunNamedGolden(spec, case_file, *cases, [](const Case& c) -> nlohmann::json {
          std::optional<KnownCycleLeaks> leaks;
          if (c.name.find("cycle") != std::string::npos) {
            leaks.emplace();
          }
          Outcome got = RunCase(c);
          return {{"out", got.out}, {"err", got.err}};
        });
  });
  EXPECT_EQ(result.rows, cases->size());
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
