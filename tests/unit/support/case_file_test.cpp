/*
 * Tests ParseCaseFile, which turns `key: value` lines, parted into blocks by blank lines, into
 * records that remember their line numbers. The records are flattened to one string by a local
 * helper, so a single comparison checks keys, decoded values, order and line numbers. Malformed
 * text must come back as an error that begins with the line at fault.
 */
#include "support/case_file.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarn::testing {
namespace {

// Gives one line per record, `@line` and then ` key=value(line)` for each field. Values are not
// escaped, so a decoded `\n` shows as a real line break in the expected text.
std::string Dump(const std::vector<CaseRecord>& records) {
  std::string out;
  for (const CaseRecord& r : records) {
    out += "@" + std::to_string(r.line);
    for (const CaseField& f : r.fields) {
      out += " " + f.key + "=" + f.value + "(" + std::to_string(f.line) + ")";
    }
    out += "\n";
  }
  return out;
}

TEST(CaseFileTest, ReadsBlocksInFileOrder) {
  const std::string text =
      "# comment\n"
      "name: first\n"
      "tmpl: {{.}}: x\n"
      "data:\n"
      "\n"
      "\n"
      "# between\n"
      "name: second\n"
      "tmpl: \"a\\nb\\t\\\"q\\\"\"\n"
      "tmpl:  two blanks\n"
      "\n"
      "name: last, no line end";
  auto records = ParseCaseFile(text);
  ASSERT_TRUE(records) << records.error();
  // One blank after the colon is the separator, so `tmpl:  two blanks` keeps its second one. An
  // empty value (`data:`) is legal, and two blank lines in a row make no empty record.
  EXPECT_EQ(Dump(*records),
            "@2 name=first(2) tmpl={{.}}: x(3) data=(4)\n"
            "@8 name=second(8) tmpl=a\nb\t\"q\"(9) tmpl= two blanks(10)\n"
            "@12 name=last, no line end(12)\n");
  // A repeated key: the last one counts.
  ASSERT_NE((*records)[1].Find("tmpl"), nullptr);
  EXPECT_EQ((*records)[1].Find("tmpl")->value, " two blanks");
  EXPECT_EQ((*records)[1].Find("data"), nullptr);
  EXPECT_TRUE(ParseCaseFile("")->empty());
  EXPECT_TRUE(ParseCaseFile("# only\n\n")->empty());
}

TEST(CaseFileTest, ErrorsNameTheLine) {
  struct Row {
    std::string text;
    std::string error_prefix;
  };
  for (const Row& row : std::vector<Row>{
           {"name: a\nno separator\n", "line 2: expected key: value"},
           {"name: a\n\nkey:value\n", "line 3: expected key: value"},
           {"name: \"unterminated\n", "line 1: "},
           {"name: a\ntmpl: \"bad \\q escape\"\n", "line 2: "},
       }) {
    SCOPED_TRACE(row.text);
    auto records = ParseCaseFile(row.text);
    ASSERT_FALSE(records);
    EXPECT_TRUE(records.error().starts_with(row.error_prefix)) << records.error();
  }
}

}  // namespace
}  // namespace zarn::testing
