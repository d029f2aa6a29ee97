// zarn-chart template against Helm's own answers for real public charts (bitnami and
// prometheus-community, with their library and sub-charts): each case of
// tests/fixtures/helm/public/cases.txt runs the built program as a whole process from that
// folder, and its standard output, standard error and exit status must equal what Helm 3.16.1
// printed (golden/, made by regen.sh).

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_file.h"
#include "support/process.h"
#include "support/source.h"

namespace zarn {
namespace {

constexpr std::string_view kFixtures = "tests/fixtures/helm/public";

struct PublicCase {
  std::string name;
  std::vector<std::string> args;  // after "template"
};

// gtest prints a failing case by this, instead of its bytes.
void PrintTo(const PublicCase& c, std::ostream* os) {
  *os << c.name << ": template";
  for (const std::string& arg : c.args) *os << ' ' << arg;
}

std::vector<PublicCase> LoadCases() {
  std::vector<PublicCase> cases;
  std::string text = testing::ReadSourceFile(std::string(kFixtures) + "/cases.txt");
  auto records = testing::ParseCaseFile(text);
  if (!records) {
    ADD_FAILURE() << "cases.txt: " << records.error();
    return cases;
  }
  for (const testing::CaseRecord& record : *records) {
    PublicCase c;
    for (const testing::CaseField& field : record.fields) {
      if (field.key == "name") {
        c.name = field.value;
      } else if (field.key == "arg") {
        c.args.push_back(field.value);
      } else {
        ADD_FAILURE() << "cases.txt line " << field.line << ": unknown key " << field.key;
      }
    }
    if (c.name.empty()) ADD_FAILURE() << "cases.txt line " << record.line << ": case without name";
    cases.push_back(std::move(c));
  }
  return cases;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// "" when equal; otherwise where the texts part: the first differing line of each, with its
// number, or which one ends first.
std::string FirstDifference(std::string_view want, std::string_view got) {
  if (want == got) return "";
  std::vector<std::string> w = SplitLines(want), g = SplitLines(got);
  size_t n = std::min(w.size(), g.size());
  for (size_t i = 0; i < n; ++i) {
    if (w[i] != g[i]) {
      return "line " + std::to_string(i + 1) + "\n  want: " + w[i] + "\n  got:  " + g[i];
    }
  }
  if (w.size() != g.size()) {
    const bool got_more = g.size() > w.size();
    return "line " + std::to_string(n + 1) +
           (got_more ? ": unexpected extra line: " + g[n] : ": missing line: " + w[n]);
  }
  return "only the final line break differs";
}

class PublicChartsTest : public ::testing::TestWithParam<PublicCase> {};

TEST_P(PublicChartsTest, RendersAsHelm) {
  const PublicCase& c = GetParam();
  const std::string program = testing::BinaryPath("bin/zarn-chart");
  ASSERT_TRUE(std::filesystem::exists(program)) << program << " is missing: build zarn-chart";
  const std::string dir = testing::SourcePath(kFixtures);
  const std::string want_out = testing::ReadFile(dir + "/golden/" + c.name + ".out");
  const std::string want_err = testing::ReadFile(dir + "/golden/" + c.name + ".err");
  // Helm ends with status 1 exactly when it reports an error.
  const int want_status = want_err.starts_with("Error: ") ? 1 : 0;

  std::vector<std::string> argv = {program, "template"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  testing::ProcessOptions options;
  options.cwd = dir;
  options.timeout = std::chrono::minutes(3);
  testing::ProcessResult r = testing::RunProcess(argv, options);
  ASSERT_TRUE(r.started) << r.error;
  ASSERT_FALSE(r.timed_out) << c.name << ": no answer within the time-out";

  std::string out_diff = FirstDifference(want_out, r.out);
  std::string err_diff = FirstDifference(want_err, r.err);
  EXPECT_TRUE(out_diff.empty()) << c.name << ": standard output differs at " << out_diff;
  EXPECT_TRUE(err_diff.empty()) << c.name << ": standard error differs at " << err_diff;
  EXPECT_EQ(r.exit_status, want_status) << c.name << ": exit status";
}

std::string CaseName(const ::testing::TestParamInfo<PublicCase>& info) {
  std::string name = info.param.name;
  std::replace_if(
      name.begin(), name.end(), [](unsigned char ch) { return !std::isalnum(ch); }, '_');
  return name.empty() ? "case" + std::to_string(info.index) : name;
}

INSTANTIATE_TEST_SUITE_P(Cases, PublicChartsTest, ::testing::ValuesIn(LoadCases()), CaseName);

// The harness itself: FirstDifference names the first line that differs.
TEST(PublicChartsHarnessTest, FirstDifferenceNamesTheLine) {
  struct Row {
    const char* name;
    std::string want, got, expected;
  };
  const std::vector<Row> rows = {
      {"equal", "a\nb\n", "a\nb\n", ""},
      {"changed line", "a\nb\nc\n", "a\nB\nc\n", "line 2\n  want: b\n  got:  B"},
      {"extra line", "a\n", "a\nz\n", "line 2: unexpected extra line: z"},
      {"missing line", "a\nb\n", "a\n", "line 2: missing line: b"},
      {"final line break", "a\n", "a", "only the final line break differs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FirstDifference(row.want, row.got), row.expected);
  }
}

}  // namespace
}  // namespace zarn
