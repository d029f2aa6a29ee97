#pragma once

// Differential tests against the goldens of the Go reference program: JSONL rows (one JSON
// object per line) that hold Go's answers, optionally corrected by an override list, compared
// with what a callback answers for the same case. Mismatches are test failures named by case;
// after the first few only their number is reported, so a broken build does not flood the log.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarn::testing {

struct GoldenSpec {
  // Paths relative to the source folder (absolute ones are taken as they are).
  std::string golden;     // the JSONL file
  std::string overrides;  // optional: JSONL of corrections (below)
  std::string regen;      // the script that remakes the goldens, named in failure messages
  // The fields of a row that are compared (and that overrides replace); empty: the whole row.
  std::vector<std::string> fields;
  size_t max_reported = 20;  // mismatches shown in full; the rest are counted
};

// An override row holds "reason" (must not be empty), "old" and "new", and either "name" (the
// golden row of that name) or "file" and "line" (the 1-based row of the golden file with that
// base name; overrides of other files are ignored). It applies only when "old" equals the
// compared part of the row as it stands, so regenerated goldens cannot take a stale override:
// that is a failure. "new" then replaces the compared part.

struct GoldenResult {
  size_t rows = 0;
  size_t matched = 0;
};

// The rows of a JSONL file, blank lines skipped. A missing file, a bad line or a file without
// rows is a failure (ADD_FAILURE) naming `regen` as the way to make it.
std::vector<nlohmann::json> ReadJsonLines(const std::string& path, const std::string& regen = "");

// The golden rows of `spec` with its overrides applied.
std::vector<nlohmann::json> LoadGolden(const GoldenSpec& spec);

// Counts compared answers and reports differing ones as failures, the first `max_reported` in
// full (case name, where it is defined, each differing field with want and got).
class MismatchReport {
 public:
  MismatchReport(std::string label, size_t max_reported)
      : label_(std::move(label)), max_reported_(max_reported) {}

  // Compares two answers of the case `name`; `where` (may be empty) says where it is defined.
  bool Check(const std::string& name, const std::string& where, const nlohmann::json& want,
             const nlohmann::json& got);

  // A failure that is not a differing answer (a case that cannot run, a missing row).
  void Fail(const std::string& name, const std::string& why);

  // Prints "matched of total", reports the mismatches not shown and returns the counts.
  GoldenResult Finish();

 private:
  std::string label_;
  size_t max_reported_;
  size_t checked_ = 0, matched_ = 0, failures_ = 0;
};

// Golden rows keyed by "name", one per case: runs `run` for every case and compares its answer
// (a JSON object) with the row of the case's name. A case without a row and a row without a
// case are failures, so is a name used twice.
GoldenResult RunNamedGolden(const GoldenSpec& spec, const std::vector<std::string>& names,
                            const std::vector<std::string>& wheres,
                            const std::function<nlohmann::json(size_t index)>& run);

// The same for a list of cases with `name` fields (and `line` fields, when they have them,
// which name the line of `case_file` where each case starts).
template <typename Case, typename Run>
GoldenResult RunNamedGolden(const GoldenSpec& spec, const std::string& case_file,
                            const std::vector<Case>& cases, Run run) {
  std::vector<std::string> names, wheres;
  for (const Case& c : cases) {
    names.push_back(c.name);
    if constexpr (requires { c.line; }) {
      wheres.push_back(case_file + ":" + std::to_string(c.line));
    } else {
      wheres.push_back(case_file);
    }
  }
  return RunNamedGolden(spec, names, wheres,
                        [&](size_t i) -> nlohmann::json { return run(cases[i]); });
}

// Golden rows that hold their own input: runs `run` on every row and compares its answer with
// the row. Cases are named "<file> row <n>".
GoldenResult RunRowGolden(const GoldenSpec& spec,
                          const std::function<nlohmann::json(const nlohmann::json& row)>& run);

// The lines of tests/reference/golden/<rel>, without their line ends (a last line without one
// counts too). A file that cannot be read is a failure.
std::vector<std::string> ReadGoldenLines(std::string_view rel);

// The columns of a tab-separated row; a trailing tab adds no empty column.
std::vector<std::string> SplitTabs(const std::string& row);

}  // namespace zarn::testing
