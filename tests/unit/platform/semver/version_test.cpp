/*
 * Tests version parsing, its errors and the ordering of versions. NewVersion is the lenient
 * parser, taking a leading v and missing parts, while StrictNewVersion refuses a leading v and
 * names the part at fault. Errors are compared through Is where a sentinel exists, and by their
 * text where the wording itself matters.
 */
#include "platform/semver/version.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarn::semver {
namespace {

TEST(VersionTest, ErrorsAreTheSentinels) {
  EXPECT_TRUE(NewVersion("abc").error().Is(ErrInvalidSemVer()));
  EXPECT_TRUE(NewVersion("1.2.3-01").error().Is(ErrSegmentStartsZero()));
  EXPECT_TRUE(StrictNewVersion("").error().Is(ErrEmptyString()));
  EXPECT_TRUE(StrictNewVersion("v1.2.3").error().Is(ErrInvalidCharacters()));
  EXPECT_TRUE(StrictNewVersion("1.2.3-a_b").error().Is(ErrInvalidPrerelease()));
  EXPECT_TRUE(StrictNewVersion("1.2.3+a_b").error().Is(ErrInvalidMetadata()));
  // The number texts are not sentinels.
  auto big = NewVersion("18446744073709551616");
  // The input is 2^64, one above the largest unsigned 64-bit value.
  ASSERT_FALSE(big);
  EXPECT_FALSE(big.error().Is(ErrInvalidSemVer()));
}

// StrictNewVersion checks metadata, then the pre-release, then the numbers: the first error
// found in that order is the answer.
TEST(VersionTest, StrictChecksPrereleaseAndMetadataBeforeNumbers) {
  struct Case {
    std::string input;
    Error want;
  };
  // The first row has both a leading zero in the major number and a bad pre-release, and the
  // pre-release wins; the last has a good pre-release, so the leading zero comes through.
  const std::vector<Case> cases = {
      {"01.2.3-a$", ErrInvalidPrerelease()},
      {"1.2.x+b$", ErrInvalidMetadata()},
      {"99999999999999999999.0.0-a$", ErrInvalidPrerelease()},
      {"1.2.3-a$+b$", ErrInvalidMetadata()},
      {"1.2.3-01", ErrSegmentStartsZero()},
      {"01.2.3-a", ErrSegmentStartsZero()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = StrictNewVersion(c.input);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Is(c.want)) << v.error().Text();
  }
  // An empty pre-release or metadata after its mark passes.
  for (const std::string ok : {"1.2.3-", "1.2.3+", "1.2.3-+"}) {
    auto v = StrictNewVersion(ok);
    ASSERT_TRUE(v) << ok << ": " << v.error().Text();
    // The bare marks are dropped when the version is printed.
    EXPECT_EQ(v->String(), "1.2.3");
  }
}

TEST(VersionTest, BytesOutsideAsciiAreRefused) {
  auto lenient = NewVersion("1.2.3-\xff");
  ASSERT_FALSE(lenient);
  EXPECT_EQ(lenient.error().Text(), "Invalid Semantic Version");
  auto strict = StrictNewVersion("1.2.3-\xff");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Text(), "Invalid Prerelease string");
}

// Highest first, as a chart repository index lists the versions of a chart.
TEST(VersionTest, SortsLikeARepositoryIndex) {
  std::vector<std::string> texts = {"1.0.0-alpha.beta", "1.0.0", "1.0.0-rc.1", "1.0.0-alpha",
                                    "1.0.0-beta.11",    "v2",    "1.0.0-beta", "1.0.0-beta.2",
                                    "1.0.0-alpha.1",    "0.9",   "10.0.0"};
  std::vector<Version> vs;
  for (const auto& t : texts) vs.push_back(*NewVersion(t));
  // The swapped operands give descending order.
  std::sort(vs.begin(), vs.end(), [](const Version& a, const Version& b) { return b.LessThan(a); });
  std::vector<std::string> got;
  for (const auto& v : vs) got.push_back(v.Original());
  // Within 1.0.0 the release ranks above its pre-releases, identifiers made of digits compare as
  // numbers (beta.11 above beta.2) and rank below words (alpha.1 below alpha.beta), and a shorter
  // list ranks below its extension. Original keeps v2 and 0.9 as typed.
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0", "v2", "1.0.0", "1.0.0-rc.1", "1.0.0-beta.11",
                                           "1.0.0-beta.2", "1.0.0-beta", "1.0.0-alpha.beta",
                                           "1.0.0-alpha.1", "1.0.0-alpha", "0.9"}));
}

}  // namespace
}  // namespace zarn::semver
