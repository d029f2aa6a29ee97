// Runs the random templates of tests/reference/golden/tmpl/random_cases.txt (written by the
// seeded generator of the Go reference program) through the engine and the function library,
// and compares output and error text with Go's answers in random_cases.jsonl. Both files come
// from tests/reference/regen-random.sh.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/golang/utf8.h"
#include "support/golden.h"
#include "unit/platform/tmpl/funcs/funcs_test_support.h"

namespace zarn::tmpl::funcs_test {
namespace {

// Go's encoding/json writes every byte that does not belong to valid UTF-8 as U+FFFD, so Go's
// answers are held that way in the goldens; ours are compared in the same form.
std::string AsGoJsonText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [rune, size] = golang::DecodeRune(s);
    if (rune == golang::kRuneError && size == 1) {
      golang::AppendRune(out, golang::kRuneError);
    } else {
      out.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  return out;
}

std::string Quoted(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(RandomGoldenTest, RandomTemplatesMatchGo) {
  UseGoldenZone();
  const std::string case_file = "tests/reference/golden/tmpl/random_cases.txt";
  std::string cases_text = ReadFile(SourcePath(case_file));
  ASSERT_FALSE(cases_text.empty()) << "missing " << case_file;
  auto cases = ReadCases(cases_text);
  ASSERT_TRUE(cases) << cases.error().Text();

  // A mismatch names the case with its mode, template and values, then Go's answer and ours.
  std::vector<std::string> names, wheres;
  for (const Case& c : *cases) {
    names.push_back(c.name);
    wheres.push_back(case_file + ":" + std::to_string(c.line) + ", " + c.mode + " mode\n  tmpl " +
                     Quoted(c.tmpl) + "\n  values " + c.values + "\n ");
  }
  zarn::testing::GoldenSpec spec;
  spec.golden = "tests/reference/golden/tmpl/random_cases.jsonl";
  spec.regen = "tests/reference/regen-random.sh";
  spec.fields = {"out", "err"};
  zarn::testing::GoldenResult result;
  RunWithStack(512u << 20, [&] {
    result = zarn::testing::RunNamedGolden(spec, names, wheres, [&](size_t i) -> nlohmann::json {
      Outcome got = RunCase((*cases)[i]);
      return {{"out", AsGoJsonText(got.out)}, {"err", AsGoJsonText(got.err)}};
    });
  });
  EXPECT_EQ(result.rows, cases->size());
}

}  // namespace
}  // namespace zarn::tmpl::funcs_test
