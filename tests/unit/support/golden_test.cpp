/*
 * Tests RunNamedGolden and RunRowGolden largely by making them fail on purpose. A test writes
 * golden and override files to a temporary folder, calls the runner inside Failures, which catches
 * the gtest failures instead of letting them fail the test, and then checks their number, order
 * and text. The returned counts of rows and matches are checked beside the messages, since an
 * override problem is a failure without being a mismatch.
 */
#include "support/golden.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture.h"

namespace zarn::testing {
namespace {

using nlohmann::json;

// The failures `fn` reports, as their messages.
template <typename Fn>
std::vector<std::string> Failures(Fn fn) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // Failures raised on another thread are not caught here, so `fn` has to do its work on the
    // calling thread.
    fn();
  }
  // The inner scope has ended by now, so the reporter is gone and assertions made after this point
  // count for the real test again.
  std::vector<std::string> out;
  for (int i = 0; i < results.size(); ++i) out.push_back(results.GetTestPartResult(i).message());
  return out;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The runner takes the name to find the golden row and the line to point at the case in its
// messages, as in `cases.txt:9`.
struct Case {
  std::string name;
  int line = 0;
};

TEST(GoldenTest, NamedRowsWithOverrides) {
  TempDir dir;
  WriteFile(dir / "cases.jsonl", R"({"name":"a","out":"A","err":""})"
                                 "\n"
                                 R"({"name":"b","out":"B0","err":""})"
                                 "\n\n"
                                 R"({"name":"c","out":"","err":"boom"})"
                                 "\n");
  // b's override fits its row; c's was made against another golden and must not apply.
  WriteFile(
      dir / "overrides.jsonl",
      R"({"name":"b","reason":"newer library","old":{"out":"B0","err":""},"new":{"out":"B","err":""}})"
      "\n"
      R"({"name":"c","reason":"stale","old":{"out":"x","err":"boom"},"new":{"out":"C","err":""}})"
      "\n"
      R"({"name":"a","reason":"","old":{"out":"A","err":""},"new":{"out":"A","err":""}})"
      "\n");
  // The comparison covers just the listed fields: case a also returns `ignored`, which is in no
  // golden row, and still matches.
  GoldenSpec spec{.golden = dir / "cases.jsonl",
                  .overrides = dir / "overrides.jsonl",
                  .regen = "regen.sh",
                  .fields = {"out", "err"}};
  std::vector<Case> cases = {{"a", 3}, {"b", 6}, {"c", 9}};
  GoldenResult result;
  std::vector<std::string> failures = Failures([&] {
    result = RunNamedGolden(spec, "cases.txt", cases, [](const Case& c) -> json {
      if (c.name == "a") return {{"out", "A"}, {"err", ""}, {"ignored", 1}};
      if (c.name == "b") return {{"out", "B"}, {"err", ""}};
      return {{"out", ""}, {"err", "bang"}};
    });
  });
  // Row a equals its golden and b equals the `new` side of its override (B instead of B0). Case c
  // gives `bang` where the golden has `boom`, so 2 of 3 rows match.
  EXPECT_EQ(result.rows, 3u);
  EXPECT_EQ(result.matched, 2u);
  // One mismatch but three failures: the two faulty overrides are reported too, ahead of the
  // failing case. The empty reason on a does not stop a from counting as matched.
  ASSERT_EQ(failures.size(), 3u) << ::testing::PrintToString(failures);
  EXPECT_TRUE(Contains(failures[0], "stale override c")) << failures[0];
  EXPECT_TRUE(Contains(failures[1], "override a gives no reason")) << failures[1];
  EXPECT_TRUE(Contains(failures[2], "case c (cases.txt:9)")) << failures[2];
  EXPECT_TRUE(Contains(failures[2], "err\n    want \"boom\"\n    got  \"bang\"")) << failures[2];
  // A mismatch lists the fields that differ and no others; `out` is empty on both sides of c.
  EXPECT_FALSE(Contains(failures[2], "out")) << failures[2];
}

TEST(GoldenTest, CasesAndRowsMustPair) {
  TempDir dir;
  WriteFile(dir / "g.jsonl", R"({"name":"a","out":"1"})"
                             "\n"
                             R"({"name":"gone","out":"2"})"
                             "\n"
                             R"({"name":"a","out":"3"})"
                             "\n");
  GoldenSpec spec{.golden = dir / "g.jsonl", .regen = "regen.sh", .fields = {"out"}};
  // Each way of failing to pair is present: a has two rows, `new` has no row and appears twice,
  // and the row `gone` has no case.
  std::vector<Case> cases = {{"a", 1}, {"new", 4}, {"new", 7}};
  int runs = 0;
  std::vector<std::string> failures = Failures([&] {
    RunNamedGolden(spec, "c.txt", cases, [&](const Case&) -> json {
      ++runs;
      return {{"out", "1"}};
    });
  });
  // The callback runs for a alone; a case without a row, or a second case of the same name, is
  // never computed.
  EXPECT_EQ(runs, 1);
  // There is no mismatch among the four failures, so the first row of a (`1`) is the one compared
  // and the later `3` is merely reported. Faults of the golden file come first, then those of the
  // cases, then the rows left over.
  ASSERT_EQ(failures.size(), 4u) << ::testing::PrintToString(failures);
  EXPECT_TRUE(Contains(failures[0], "case a: two golden rows")) << failures[0];
  EXPECT_TRUE(Contains(failures[1], "case new: no golden row (c.txt:4) (regen.sh makes it)"))
      << failures[1];
  EXPECT_TRUE(Contains(failures[2], "case new: a second case of this name (c.txt:7)"))
      << failures[2];
  EXPECT_TRUE(Contains(failures[3], "case gone: golden row without a case")) << failures[3];
}

TEST(GoldenTest, RowGoldensWithLineOverridesAndACappedReport) {
  TempDir dir;
  std::string rows;
  // Every row stores 0 for `twice`, so each of the six is wrong unless an override corrects it.
  for (int i = 1; i <= 6; ++i)
    rows += R"({"in":)" + std::to_string(i) +
            R"(,"twice":0})"
            "\n";
  WriteFile(dir / "rows.jsonl", rows);
  // Line 2 is corrected; the override of another file is not looked at.
  WriteFile(
      dir / "overrides.jsonl",
      R"({"file":"rows.jsonl","line":2,"reason":"fix","old":{"in":2,"twice":0},"new":{"in":2,"twice":4}})"
      "\n"
      R"({"file":"other.jsonl","line":99,"reason":"elsewhere","old":{},"new":{}})"
      "\n");
  GoldenSpec spec{
      .golden = dir / "rows.jsonl", .overrides = dir / "overrides.jsonl", .max_reported = 2};
  GoldenResult result;
  std::vector<std::string> failures = Failures([&] {
    // A row golden has no case list: the callback gets the stored row and computes it anew from
    // its input. For row 2 that gives `twice` 4, which is what the override's `new` holds.
    result = RunRowGolden(spec, [](const json& row) -> json {
      return {{"in", row["in"]}, {"twice", 2 * row["in"].get<int>()}};
    });
  });
  EXPECT_EQ(result.rows, 6u);
  EXPECT_EQ(result.matched, 1u);
  ASSERT_EQ(failures.size(), 3u) << ::testing::PrintToString(failures);
  EXPECT_TRUE(Contains(failures[0], "case rows.jsonl row 1")) << failures[0];
  EXPECT_TRUE(Contains(failures[1], "case rows.jsonl row 3")) << failures[1];
  EXPECT_TRUE(Contains(failures[2], "3 more failures not shown")) << failures[2];
}

TEST(GoldenTest, MissingFilesFail) {
  GoldenSpec spec{.golden = "/nonexistent/rows.jsonl", .regen = "regen.sh"};
  int runs = 0;
  std::vector<std::string> failures = Failures([&] {
    RunRowGolden(spec, [&](const json&) -> json {
      ++runs;
      return {};
    });
  });
  // An unreadable golden must not pass as an empty success: the read error is followed by a second
  // failure for having no rows, and the callback is never reached.
  EXPECT_EQ(runs, 0);
  ASSERT_EQ(failures.size(), 2u) << ::testing::PrintToString(failures);
  EXPECT_TRUE(Contains(failures[0], "cannot read /nonexistent/rows.jsonl")) << failures[0];
  EXPECT_TRUE(Contains(failures[1], "no rows in /nonexistent/rows.jsonl (regen.sh makes it)"))
      << failures[1];
}

TEST(GoldenTest, SplitTabsKeepsInnerEmptyColumns) {
  // Inner and leading empty columns keep their places, while the empty column after a final tab is
  // dropped: `\tx\t` gives two columns, not three.
  EXPECT_EQ(SplitTabs("a\t\tb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitTabs("\tx\t"), (std::vector<std::string>{"", "x"}));
}

}  // namespace
}  // namespace zarn::testing
