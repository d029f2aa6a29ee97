// fmt's %q, %+q and %#q of texts and runes against the Go reference program's answers for runes of
// every kind (tests/reference/golden/golang/quote.tsv, described in tests/reference/golang.go).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/tmpl/printer.h"
#include "platform/value/value.h"
#include "support/golden.h"

namespace zarn::tmpl {
namespace {

using value::Value;

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The reference program writes a tab inside a column as U+2409.
std::string TabMarked(std::string s) {
  for (size_t i; (i = s.find('\t')) != std::string::npos;) s.replace(i, 1, "\u2409");
  return s;
}

std::string Format(std::string_view verb, const Value& v) {
  std::vector<Value> args = {v};
  return TabMarked(Sprintf(verb, args));
}

TEST(PrinterQuoteTest, QuoteVerbsMatchGoForRunesOfEveryKind) {
  std::vector<std::string> rows = zarn::testing::ReadGoldenLines("golang/quote.tsv");
  ASSERT_GT(rows.size(), 100u);
  for (const std::string& row : rows) {
    std::vector<std::string> c = zarn::testing::SplitTabs(row);
    SCOPED_TRACE(row);
    ASSERT_TRUE(c.size() == 8 || c.size() == 14);
    Value text(FromHex(c[0]));
    EXPECT_EQ(Format("%q", text), c[5]);
    EXPECT_EQ(Format("%+q", text), c[6]);
    EXPECT_EQ(Format("%#q", text), c[7]);
    if (c[1] == "-") continue;
    // A rune is an int32 in Go: U+FFFFFFFF of the golden is -1.
    auto r = static_cast<int32_t>(std::stoul(c[1], nullptr, 16));
    Value rune = Value::Int(r);
    EXPECT_EQ(Format("%q", rune), c[11]);
    EXPECT_EQ(Format("%+q", rune), c[12]);
    EXPECT_EQ(Format("%#q", rune), c[13]);
  }
}

}  // namespace
}  // namespace zarn::tmpl
