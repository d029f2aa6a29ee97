#include "platform/semver/constraints.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/semver/version.h"

namespace zarn::semver {
namespace {

bool Satisfies(const std::string& constraint, const std::string& version) {
  auto c = NewConstraint(constraint);
  auto v = NewVersion(version);
  EXPECT_TRUE(c) << constraint << ": " << (c ? "" : c.error().Text());
  EXPECT_TRUE(v) << version << ": " << (v ? "" : v.error().Text());
  return c && v && c->Check(*v);
}

// The readings that chart requirements, repository lookups and upgrade searches depend on.
TEST(ConstraintsTest, MatchesAsChartLookupsNeed) {
  struct Case {
    std::string constraint, version;
    bool want;
  };
  const std::vector<Case> cases = {
      // an unversioned requirement reads "<2"; an unversioned provision "0"
      {"<2", "1.9.9", true},
      {"<2", "2.0.0", false},
      {"<2", "1.5.0-beta", false},
      {"<2", "0", true},
      {">=0", "0", true},
      {">=1.0", "0", false},
      // the upgrade search ">installed <next major"
      {">1.4.2 <2", "1.5.0", true},
      {">1.4.2 <2", "1.4.2", false},
      {">1.4.2 <2", "1.6.0-rc.1", false},
      {">0.9.0 <2", "1.5.0", true},
      {">1.4.2 <1.7.0", "1.7.0", false},
      // caret and tilde ranges
      {"^1.2", "1.9.0", true},
      {"^1.2", "1.1.9", false},
      {"^1.2", "2.0.0", false},
      {"~1.2", "1.2.9", true},
      {"~1.2", "1.3.0", false},
      // a pre-release only under a comparison that names one
      {">=1.20.0", "v1.28.3-eks-1", false},
      {">=1.20.0-0", "v1.28.3-eks-1", true},
      // build metadata takes no part
      {"1.2.0", "1.2.0+build7", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.constraint + " / " + c.version);
    EXPECT_EQ(Satisfies(c.constraint, c.version), c.want);
  }
}

TEST(ConstraintsTest, RefusesTextsAboveTheLengthLimit) {
  std::string at_limit(kMaxConstraintLength - 3, ' ');
  at_limit += ">=1";
  auto ok = NewConstraint(at_limit);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->String(), ">=1");

  auto too_long = NewConstraint(" " + at_limit);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Text(), "constraint too long: 65537 bytes (limit 65536)");
}

// The costliest shapes that fit under the limit: hyphen ranges (each one substituted into the
// text rewritten so far) and alternatives by the thousand.
TEST(ConstraintsTest, ParsesTheLongestRangeListsCompletely) {
  std::string ranges;
  while (ranges.size() + 16 <= kMaxConstraintLength) ranges += "1.0 - 2.0 || ";
  ranges += "3";
  auto c = NewConstraint(ranges);
  ASSERT_TRUE(c) << c.error().Text().substr(0, 200);
  EXPECT_TRUE(c->Check(*NewVersion("1.5.0")));
  EXPECT_TRUE(c->Check(*NewVersion("3.9.0")));
  EXPECT_FALSE(c->Check(*NewVersion("2.1.0")));

  // Ranges side by side: each rewritten range ends with a space, so they all hold together.
  std::string joined;
  while (joined.size() + 6 <= kMaxConstraintLength) joined += "1 - 2 ";
  auto all = NewConstraint(joined);
  ASSERT_TRUE(all) << all.error().Text().substr(0, 200);
  EXPECT_TRUE(all->String().starts_with(">=1 <=2 >=1 <=2 >=1"));
  EXPECT_TRUE(all->Check(*NewVersion("1.5.0")));
  EXPECT_TRUE(all->Check(*NewVersion("2.9.0")));  // "<= 2" takes in all of 2.x
  EXPECT_FALSE(all->Check(*NewVersion("3.0.0")));
}

// A rewritten range "A - B" reads ">= A, <= B ": what follows it stays a comparison of its own,
// and a '-' right after the range becomes a range dash that a later range may be substituted at.
TEST(ConstraintsTest, HyphenRangesEndApartFromWhatFollows) {
  struct Case {
    std::string input, want;  // want: String() or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"1.0.0 - 2.0.0 <=1.8.0", ">=1.0.0 <=2.0.0 <=1.8.0", true},
      {"1 - 2 !=1.5.0", ">=1 <=2 !=1.5.0", true},
      {"1 - 2 1 - 2", ">=1 <=2 >=1 <=2", true},
      {"1.0.0 - 2.0.0, <=2.0.0", ">=1.0.0 <=2.0.0 <=2.0.0", true},
      {">1 - 2", "improper constraint: >>= 1, <= 2 ", false},
      {"1 - 2- 3 || 2 - 3", "improper constraint: >= 1, <=>= 2, <= 3  ", false},
      {"1 - 2 -beta - 3 2-beta - 3", "improper constraint: >= 1, <= 2 -beta - 3>= 2-beta, <= 3 ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = NewConstraint(c.input);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? got->String() : got.error().Text());
    EXPECT_EQ(got ? got->String() : got.error().Text(), c.want);
  }
  EXPECT_TRUE(Satisfies("1.0.0 - 2.0.0 <=1.8.0", "1.5.0"));
  EXPECT_FALSE(Satisfies("1.0.0 - 2.0.0 <=1.8.0", "1.9.0"));
}

TEST(ConstraintsTest, BytesOutsideAsciiNeverMatch) {
  auto c = NewConstraint(">=1.0 \xff");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "improper constraint: >=1.0 \xff");
  EXPECT_FALSE(NewConstraint("1.2.3-\xce\xb2"));
}

TEST(ConstraintsTest, ValidateGivesThePrereleaseReasonOnce) {
  auto c = NewConstraint(">=1.0 <2.0 || ~1.2");
  ASSERT_TRUE(c);
  Constraints::Validation v = c->Validate(*NewVersion("1.2.3-beta"));
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.reasons, std::vector<std::string>{
                           "1.2.3-beta is a prerelease version and the constraint is only looking "
                           "for release versions"});
  Constraints::Validation pass = c->Validate(*NewVersion("1.2.3"));
  EXPECT_TRUE(pass.ok);
  EXPECT_TRUE(pass.reasons.empty());
}

// Parsing shares compiled patterns between threads; run it from several at once (meaningful
// under the thread sanitizer).
TEST(ConstraintsTest, ParsesFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> satisfied(4, 0);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t, &satisfied] {
      for (int i = 0; i < 200; i++) {
        auto c = NewConstraint(">=1." + std::to_string(i) + " <2 || 1.2 - 1.4.5");
        auto v = NewVersion("1." + std::to_string(t * 50) + ".0");
        if (c && v && c->Check(*v)) satisfied[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Version 1.N.0 satisfies ">=1.i <2" for every i <= N; no N used here lies in 1.2 - 1.4.5.
  EXPECT_EQ(satisfied, (std::vector<int>{1, 51, 101, 151}));
}

}  // namespace
}  // namespace zarn::semver
