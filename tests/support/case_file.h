#pragma once

// The case files of the reference program (tests/reference/golden/*/..._cases.txt): blocks of
// "key: value" lines, one block per case, blocks separated by blank lines. Lines starting with
// '#' are comments. A value that starts with '"' is a JSON string (so it can hold line breaks
// and leading blanks); "key:" alone gives an empty value.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::testing {

struct CaseField {
  std::string key;
  std::string value;
  int line = 0;  // 1-based line in the file
};

struct CaseRecord {
  int line = 0;                   // the line of the first field
  std::vector<CaseField> fields;  // in file order

  // The field of that key, the last one when the key repeats; nullptr when absent.
  const CaseField* Find(std::string_view key) const;
};

// The records of a case file. Errors name the line: "line 7: expected key: value" or
// "line 9: <why the JSON string is broken>".
std::expected<std::vector<CaseRecord>, std::string> ParseCaseFile(std::string_view text);

}  // namespace zarn::testing
