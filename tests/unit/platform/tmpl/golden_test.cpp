// Runs every case of tests/reference/golden/tmpl/core_cases.txt through the engine and compares
// output and error text with what Go's text/template answered (core_cases.jsonl, written by
// tests/reference/regen-tmpl.sh).

#include <gtest/gtest.h>

#include <string>

#include "platform/tmpl/template.h"
#include "support/golden.h"
#include "support/source.h"
#include "unit/platform/tmpl/tmpl_test_support.h"

namespace zarn::tmpl {
namespace {

TEST(TmplGoldenTest, CoreCasesMatchGo) {
  const std::string case_file = "tests/reference/golden/tmpl/core_cases.txt";
  std::string cases_text = zarn::testing::ReadSourceFile(case_file);
  ASSERT_FALSE(cases_text.empty()) << "missing " << case_file;
  auto cases = testing_support::ReadCases(cases_text);
  ASSERT_TRUE(cases) << cases.error().Text();

  zarn::testing::GoldenSpec spec;
  spec.golden = "tests/reference/golden/tmpl/core_cases.jsonl";
  spec.regen = "tests/reference/regen-tmpl.sh";
  spec.fields = {"out", "err"};
  auto result = zarn::testing::RunNamedGolden(spec, case_file, *cases,
                                              [](const testing_support::Case& c) -> nlohmann::json {
                                                auto [out, err] = testing_support::RunCase(c);
                                                return {{"out", out}, {"err", err}};
                                              });
  EXPECT_EQ(result.rows, cases->size());
}

}  // namespace
}  // namespace zarn::tmpl
