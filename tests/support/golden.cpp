/*
 * Compares the answers of a callback with expected rows read from JSONL files. LoadGolden reads
 * the rows through ReadJsonLines and patches them with overrides; RunNamedGolden and RunRowGolden
 * then hand each expected and actual answer, cut down by Part to the compared fields, to one
 * MismatchReport. The report keeps the counts, and its Finish comes last because it prints the
 * total and tells how many failures were held back. Lines that are not JSON and stale overrides
 * become test failures and are skipped, so the remaining rows still run.
 */
#include "support/golden.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "support/source.h"

namespace zarn::testing {
namespace {

using nlohmann::json;

// Carries its own leading blank, so callers append it directly; an empty regen adds nothing.
std::string RegenHint(const std::string& regen) {
  return regen.empty() ? "" : " (" + regen + " makes it)";
}

// The compared part of a row: the listed fields (null when absent), or the whole row.
json Part(const json& row, const std::vector<std::string>& fields) {
  if (fields.empty()) return row;
  json part = json::object();
  // An absent field and an explicit null both become null and so compare equal: fields a and b of
  // {"a":1,"c":2} give {"a":1,"b":null}.
  for (const std::string& f : fields) part[f] = row.contains(f) ? row[f] : json();
  return part;
}

void SetPart(json& row, const std::vector<std::string>& fields, const json& part) {
  if (fields.empty()) {
    row = part;
    return;
  }
  // Fields outside the list stay as they are; a listed field that part lacks is set to null, which
  // Part reads the same as absent.
  for (const std::string& f : fields) row[f] = part.contains(f) ? part[f] : json();
}

std::string Stem(const std::string& path) { return std::filesystem::path(path).filename(); }

std::string Resolve(const std::string& path) {
  return path.starts_with("/") ? path : SourcePath(path);
}

}  // namespace

std::vector<json> ReadJsonLines(const std::string& path, const std::string& regen) {
  std::string text = ReadFile(path);
  std::vector<json> rows;
  std::istringstream lines(text);
  int line_no = 0;
  for (std::string line; std::getline(lines, line);) {
    ++line_no;
    if (line.empty()) continue;
    // Without exceptions a bad line comes back as a discarded value, so its number can be reported
    // and reading goes on.
    json row = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (row.is_discarded()) {
      ADD_FAILURE() << path << ":" << line_no << ": not a JSON value" << RegenHint(regen);
      continue;
    }
    rows.push_back(std::move(row));
  }
  if (rows.empty()) ADD_FAILURE() << "no rows in " << path << RegenHint(regen);
  return rows;
}

std::vector<json> LoadGolden(const GoldenSpec& spec) {
  std::vector<json> rows = ReadJsonLines(Resolve(spec.golden), spec.regen);
  if (spec.overrides.empty()) return rows;
  const std::string file = Stem(spec.golden);
  for (const json& o : ReadJsonLines(Resolve(spec.overrides))) {
    json* row = nullptr;
    std::string what;
    if (o.contains("name")) {
      what = "override " + o["name"].get<std::string>();
      for (json& r : rows) {
        if (r.value("name", "") == o["name"]) row = &r;
      }
    } else if (o.contains("file") && o.contains("line")) {
      // Skipped before the stale check, so one override list can serve several golden files.
      if (o["file"] != file) continue;
      const size_t line = o["line"].get<size_t>();
      what = "override of " + file + " line " + std::to_string(line);
      if (line >= 1 && line <= rows.size()) row = &rows[line - 1];
    } else {
      ADD_FAILURE() << "override without name or file and line: " << o.dump();
      continue;
    }
    if (!o.contains("reason") || o["reason"].get<std::string>().empty()) {
      ADD_FAILURE() << what << " gives no reason";
    }
    // Made against exactly this golden row; regenerated goldens need regenerated overrides.
    if (row == nullptr || !o.contains("old") || Part(*row, spec.fields) != o["old"]) {
      ADD_FAILURE() << "stale " << what << " in " << spec.overrides;
      continue;
    }
    SetPart(*row, spec.fields, o["new"]);
  }
  return rows;
}

bool MismatchReport::Check(const std::string& name, const std::string& where, const json& want,
                           const json& got) {
  ++checked_;
  if (want == got) {
    ++matched_;
    return true;
  }
  // Counts before comparing: with a limit of 20 the 21st failure is the first kept silent, and
  // Finish still knows of it.
  if (++failures_ > max_reported_) return false;
  std::ostringstream msg;
  msg << label_ << ": case " << name;
  if (!where.empty()) msg << " (" << where << ")";
  if (want.is_object() && got.is_object()) {
    for (const auto& [key, value] : want.items()) {
      json other = got.contains(key) ? got[key] : json();
      if (value != other) {
        msg << "\n  " << key << "\n    want " << value.dump() << "\n    got  " << other.dump();
      }
    }
    for (const auto& [key, value] : got.items()) {
      if (!want.contains(key)) msg << "\n  " << key << " not expected, got " << value.dump();
    }
  } else {
    msg << "\n    want " << want.dump() << "\n    got  " << got.dump();
  }
  ADD_FAILURE() << msg.str();
  return false;
}

void MismatchReport::Fail(const std::string& name, const std::string& why) {
  // Shares the limit with Check but leaves checked_ alone, so these failures are not part of the
  // printed total.
  if (++failures_ > max_reported_) return;
  ADD_FAILURE() << label_ << ": case " << name << ": " << why;
}

GoldenResult MismatchReport::Finish() {
  // With a limit of 20, 25 failures give "5 more failures not shown".
  if (failures_ > max_reported_) {
    ADD_FAILURE() << label_ << ": " << failures_ - max_reported_ << " more failures not shown";
  }
  std::printf("[ golden   ] %s: %zu of %zu cases match\n", label_.c_str(), matched_, checked_);
  return {checked_, matched_};
}

GoldenResult RunNamedGolden(const GoldenSpec& spec, const std::vector<std::string>& names,
                            const std::vector<std::string>& wheres,
                            const std::function<json(size_t index)>& run) {
  MismatchReport report(Stem(spec.golden), spec.max_reported);
  std::map<std::string, json> golden;
  for (json& row : LoadGolden(spec)) {
    if (!row.contains("name") || !row["name"].is_string()) {
      report.Fail(row.dump(), "golden row without a name");
      continue;
    }
    std::string name = row["name"];
    // The name was copied out first because the row is moved here; emplace keeps the first row of
    // a repeated name.
    if (!golden.emplace(name, std::move(row)).second) report.Fail(name, "two golden rows");
  }
  std::map<std::string, int> seen;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string where = i < wheres.size() ? wheres[i] : "";
    // Counted before the lookup, so the last loop does not also report this name as a row without
    // a case. A repeated case is not run again.
    if (seen[names[i]]++ > 0) {
      report.Fail(names[i], "a second case of this name (" + where + ")");
      continue;
    }
    auto it = golden.find(names[i]);
    if (it == golden.end()) {
      report.Fail(names[i], "no golden row (" + where + ")" + RegenHint(spec.regen));
      continue;
    }
    report.Check(names[i], where, Part(it->second, spec.fields), Part(run(i), spec.fields));
  }
  // A golden row whose case is gone no longer runs: the goldens are out of date.
  for (const auto& [name, row] : golden) {
    if (!seen.contains(name))
      report.Fail(name, "golden row without a case" + RegenHint(spec.regen));
  }
  return report.Finish();
}

GoldenResult RunRowGolden(const GoldenSpec& spec, const std::function<json(const json& row)>& run) {
  const std::string file = Stem(spec.golden);
  MismatchReport report(file, spec.max_reported);
  std::vector<json> rows = LoadGolden(spec);
  for (size_t i = 0; i < rows.size(); ++i) {
    // run gets the whole row, input included, with the overrides already applied.
    report.Check(file + " row " + std::to_string(i + 1), "", Part(rows[i], spec.fields),
                 Part(run(rows[i]), spec.fields));
  }
  GoldenResult result = report.Finish();
  ::testing::Test::RecordProperty(file, static_cast<int>(result.matched));
  return result;
}

std::vector<std::string> ReadGoldenLines(std::string_view rel) {
  std::istringstream in(ReadSourceFile("tests/reference/golden/" + std::string(rel)));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> SplitTabs(const std::string& row) {
  std::vector<std::string> cols;
  std::istringstream in(row);
  // Two tabs in a row keep the empty column between them: "a\t\tb" gives three columns, "a\t"
  // gives one, and an empty row gives none.
  for (std::string col; std::getline(in, col, '\t');) cols.push_back(col);
  return cols;
}

}  // namespace zarn::testing
