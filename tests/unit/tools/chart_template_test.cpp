// `zarn-chart template` against Helm 3.16.1's own `helm template` for the cases of
// tests/fixtures/helm/template/cases.tsv (goldens made by its regen.sh): stdout, stderr and the
// exit status, byte for byte.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/process.h"
#include "support/source.h"

namespace zarn::tools {
namespace {

// Relative to the source tree; ReadSourceFile and SourcePath are given it in this form.
constexpr const char* kFixtures = "tests/fixtures/helm/template";

// The name selects the golden files (`golden/NAME.out`, `.err` and `.status`), and the arguments
// are passed on after `template`.
struct Case {
  std::string name;
  std::vector<std::string> args;
};

// Reads one case per line, skipping empty lines and those that begin with #. The first column is
// the name and each further column is one argument, so an argument may hold blanks without any
// quoting.
std::vector<Case> ReadCases() {
  std::vector<Case> cases;
  std::istringstream in(testing::ReadSourceFile(std::string(kFixtures) + "/cases.tsv"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("#")) continue;
    std::vector<std::string> fields;
    size_t start = 0;
    // Adds the columns that end in a tab; what follows the last tab is added after the loop. An
    // empty last column therefore stays as an empty argument: `a\tb\t` gives a, b and an empty
    // string. At least one column always results, which makes `fields[0]` valid.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    cases.push_back({fields[0], {fields.begin() + 1, fields.end()}});
  }
  return cases;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: it would be found at every position and the loop would
// not advance past the growing text.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Runs the built program with `cwd` as its working folder, which is what relative chart and values
// paths in the arguments refer to. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
testing::ProcessResult RunTemplate(const std::vector<std::string>& args, const std::string& cwd,
                                   const std::string& stdin_text = "") {
  std::vector<std::string> argv = {testing::BinaryPath("bin/zarn-chart"), "template"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ProcessOptions options;
  options.cwd = cwd;
  options.stdin_text = stdin_text;
  testing::ProcessResult r = testing::RunProcess(argv, options);
  EXPECT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.timed_out);
  return r;
}

TEST(ChartTemplateTest, MatchesHelmTemplate) {
  const std::string dir = testing::SourcePath(kFixtures);
  std::vector<Case> cases = ReadCases();
  // A case list that was cut short or misread would otherwise let the loop pass with little or
  // nothing compared.
  ASSERT_GT(cases.size(), 30u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string golden = std::string(kFixtures) + "/golden/" + c.name;
    testing::ProcessResult r = RunTemplate(c.args, dir);
    EXPECT_EQ(r.out, testing::ReadSourceFile(golden + ".out"));
    // Error messages contain the absolute fixture folder, which differs between checkouts, so the
    // goldens hold a marker that is filled in here.
    EXPECT_EQ(r.err, ReplaceAll(testing::ReadSourceFile(golden + ".err"), "@FIXTURES@", dir));
    // The status file holds the number and a line break, so the break is added to the number
    // rather than stripped from the file.
    EXPECT_EQ(std::to_string(r.exit_status) + "\n", testing::ReadSourceFile(golden + ".status"));
  }
}

// The cases above cover every step once; these pin what the goldens cannot show.
TEST(ChartTemplateTest, ValuesFromStandardInputAndArchiveCharts) {
  const std::string dir = testing::SourcePath(kFixtures);
  testing::TempDir tmp;
  testing::WriteTgz(tmp / "mini-0.1.0.tgz",
                    {{"mini/Chart.yaml", "apiVersion: v2\nname: mini\nversion: 0.1.0\n"},
                     {"mini/values.yaml", "greeting: hello\n"},
                     {"mini/templates/cm.yaml",
                      "kind: ConfigMap\napiVersion: v1\nmetadata:\n  name: {{ .Release.Name }}\n"
                      "data:\n  greeting: {{ .Values.greeting }}\n"}});
  // `x` is the release name and `-f -` reads values from standard input. Both show in the output:
  // `name: x`, and `from-stdin` in place of the chart's own `hello`.
  testing::ProcessResult r =
      RunTemplate({"x", tmp / "mini-0.1.0.tgz", "-f", "-"}, dir, "greeting: from-stdin\n");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "---\n# Source: mini/templates/cm.yaml\nkind: ConfigMap\napiVersion: v1\nmetadata:\n"
            "  name: x\ndata:\n  greeting: from-stdin\n");
  EXPECT_EQ(r.err, "");

  // A YAML file given as the chart gets Helm's hint.
  r = RunTemplate({"values/prod.yaml"}, dir);
  // Given a single argument, the program takes it as the chart, not as a release name. The message
  // carries the absolute path though the argument was relative.
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: file '" + dir +
                       "/values/prod.yaml' seems to be a YAML file, but expected a gzipped "
                       "archive\n");
}

TEST(ChartTemplateTest, DeprecatedChartWarnsAndRenders) {
  testing::TempDir tmp;
  testing::WriteFile(tmp / "old/Chart.yaml",
                     "apiVersion: v2\nname: old\nversion: 1.0.0\ndeprecated: true\n");
  testing::WriteFile(tmp / "old/templates/a.yaml", "kind: A\napiVersion: v1\n");
  // `old` is a folder inside the temporary one, so it resolves because that is the working folder.
  // The chart has no values.yaml, which must not be an error.
  testing::ProcessResult r = RunTemplate({"old"}, tmp.path());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "---\n# Source: old/templates/a.yaml\nkind: A\napiVersion: v1\n");
  // The warning goes to stderr, which keeps standard output a plain stream of manifests.
  EXPECT_EQ(r.err, "WARNING: This chart is deprecated\n");
}

}  // namespace
}  // namespace zarn::tools
