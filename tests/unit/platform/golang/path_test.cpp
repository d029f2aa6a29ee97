/*
 * Checks the slash-separated path functions in two ways: a short table for cleaning that can be
 * read and extended by hand, and a golden file that covers the other operations too. Each golden
 * row names its operation in the first column, and the test dispatches on that name, so a new kind
 * of row needs a new branch here.
 */
#include "platform/golang/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/golang/quote.h"
#include "support/golden.h"

namespace zarn::golang {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    std::string in, want;
  };
  // A ".." removes the element before it: in "a/../../b" the first one cancels a and the second
  // has nothing left to cancel, so "../b" remains. Directly below the root it is dropped, and a
  // result with no elements becomes ".".
  std::vector<Case> cases = {
      {"", "."},       {"a/b", "a/b"}, {"a//b/", "a/b"},      {"./a", "a"},
      {"a/../b", "b"}, {"a/..", "."},  {"../a", "../a"},      {"a/../../b", "../b"},
      {"/../a", "/a"}, {"/", "/"},     {"a/./b/../c", "a/c"}, {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(PathClean(c.in), c.want) << c.in;
}

// Clean, Base, Dir, Ext, IsAbs and Match against the Go reference program's answers
// (tests/reference/golden/golang/path.tsv): texts in Go quoting, one call a row.
TEST(PathTest, MatchesGo) {
  std::vector<std::string> rows = zarn::testing::ReadGoldenLines("golang/path.tsv");
  // A missing golden file would otherwise give no rows and a test that passes without checking
  // anything.
  ASSERT_GT(rows.size(), 100u);
  // Uses EXPECT because gtest's ASSERT macros return without a value and so can't be used in a
  // lambda that returns a string.
  auto unquote = [](const std::string& s) {
    Result<std::string> r = Unquote(s);
    EXPECT_TRUE(r.has_value()) << s;
    return r.value_or("");
  };
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    std::vector<std::string> c = zarn::testing::SplitTabs(row);
    ASSERT_GE(c.size(), 3u);
    const std::string& op = c[0];
    std::string in = unquote(c[1]);
    if (op == "clean") {
      EXPECT_EQ(PathClean(in), unquote(c[2]));
    } else if (op == "base") {
      EXPECT_EQ(PathBase(in), unquote(c[2]));
    } else if (op == "dir") {
      EXPECT_EQ(PathDir(in), unquote(c[2]));
    } else if (op == "ext") {
      EXPECT_EQ(PathExt(in), unquote(c[2]));
    } else if (op == "isabs") {
      EXPECT_EQ(PathIsAbs(in) ? "true" : "false", c[2]);
    } else if (op == "match") {
      // Match rows carry two more columns than the others need: both arguments, then the result,
      // then the error text.
      ASSERT_EQ(c.size(), 5u);
      Result<bool> got = PathMatch(in, unquote(c[2]));
      std::string err = unquote(c[4]);
      if (err.empty()) {
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        EXPECT_EQ(*got ? "true" : "false", c[3]);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Text(), err);
        EXPECT_EQ(err, kErrBadPattern);
      }
    } else {
      ADD_FAILURE() << "unknown operation";
    }
  }
}

}  // namespace
}  // namespace zarn::golang
