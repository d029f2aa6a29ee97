/*
 * Parses test cases written as "key: value" lines into records. Blank lines end a record and lines
 * starting with # are skipped, even inside one. The first bad line ends parsing with its number
 * and no records.
 */
#include "support/case_file.h"

#include <exception>

#include <nlohmann/json.hpp>

namespace zarn::testing {

const CaseField* CaseRecord::Find(std::string_view key) const {
  // Searches from the back, so the last of several equal keys wins. The pointer is into fields and
  // lasts until that vector changes.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

std::expected<std::vector<CaseRecord>, std::string> ParseCaseFile(std::string_view text) {
  std::vector<CaseRecord> records;
  CaseRecord cur;
  auto flush = [&] {
    // Repeated blank lines add no empty records.
    if (!cur.fields.empty()) records.push_back(std::move(cur));
    cur = CaseRecord{};
  };
  auto fail = [](int line_no, const std::string& why) {
    return std::unexpected("line " + std::to_string(line_no) + ": " + why);
  };
  size_t pos = 0;
  int line_no = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    if (line.starts_with("#")) continue;
    if (line.empty()) {
      flush();
      continue;
    }
    CaseField field;
    field.line = line_no;
    // Splits at the first ": ", so "url: a: b" has the value "a: b".
    if (size_t sep = line.find(": "); sep != std::string_view::npos) {
      field.key = line.substr(0, sep);
      field.value = line.substr(sep + 2);
    } else if (line.ends_with(":")) {
      field.key = line.substr(0, line.size() - 1);
    } else {
      return fail(line_no, "expected key: value");
    }
    // Quoted values are JSON strings, which allows escapes such as \n.
    if (field.value.starts_with("\"")) {
      try {
        field.value = nlohmann::json::parse(field.value).get<std::string>();
      } catch (const std::exception& e) {
        return fail(line_no, e.what());
      }
    }
    if (cur.fields.empty()) cur.line = line_no;
    cur.fields.push_back(std::move(field));
  }
  // The last record may have no blank line after it.
  flush();
  return records;
}

}  // namespace zarn::testing
