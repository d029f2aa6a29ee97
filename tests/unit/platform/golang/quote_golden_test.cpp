// strconv's quoting against the Go reference program's answers for runes of every kind
// (tests/reference/golden/golang/quote.tsv; the columns are described in
// tests/reference/golang.go).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/golang/quote.h"
#include "platform/golang/strings.h"
#include "support/golden.h"

namespace zarn::golang {
namespace {

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The reference program writes a tab inside a column as U+2409.
std::string TabMarked(std::string_view s) { return ReplaceAll(s, "\t", "\u2409"); }

TEST(QuoteTest, MatchesGoForRunesOfEveryKind) {
  std::vector<std::string> rows = zarn::testing::ReadGoldenLines("golang/quote.tsv");
  ASSERT_GT(rows.size(), 100u);
  for (const std::string& row : rows) {
    std::vector<std::string> c = zarn::testing::SplitTabs(row);
    SCOPED_TRACE(row);
    ASSERT_TRUE(c.size() == 8 || c.size() == 14);
    std::string text = FromHex(c[0]);
    EXPECT_EQ(Quote(text), c[2]);
    EXPECT_EQ(QuoteToASCII(text), c[3]);
    EXPECT_EQ(QuoteToGraphic(text), c[4]);
    // fmt's %#q: a raw literal where strconv.CanBackquote allows one.
    EXPECT_EQ(TabMarked(CanBackquote(text) ? "`" + text + "`" : Quote(text)), c[7]);
    if (c[1] == "-") continue;
    auto r = static_cast<char32_t>(std::stoul(c[1], nullptr, 16));
    EXPECT_EQ(QuoteRune(r), c[8]);
    EXPECT_EQ(QuoteRuneToASCII(r), c[9]);
    EXPECT_EQ(QuoteRuneToGraphic(r), c[10]);
  }
}

}  // namespace
}  // namespace zarn::golang
