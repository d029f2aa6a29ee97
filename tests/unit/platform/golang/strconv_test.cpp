/*
 * Checks integer and boolean parsing and string quoting against Go's rules. Failures are compared
 * by their full text, which embeds the input in quoted form, so a change to the error wording
 * breaks these tests as well as a change to the accepted syntax.
 */
#include "platform/golang/strconv.h"

#include <gtest/gtest.h>

#include "platform/golang/quote.h"

namespace zarn::golang {
namespace {

TEST(StrconvTest, ParseIntBase0) {
  struct Case {
    std::string in;
    // Width of the result that the value must fit. The row with 0 expects 2^63 to be out of range,
    // the same limit as for 64.
    int bits;
    int64_t want;
    std::string err;  // empty when it parses
  };
  // Base 0 reads the base from the prefix, so "0x_1f" is 1*16 + 15 = 31, and "08" fails because
  // the leading zero selects octal, which has no digit 8. The limits are asymmetric: -2147483648
  // fits 32 bits, but 2147483648 is one too large. An underscore may follow a prefix or sit
  // between digits, but not lead, trail or double.
  std::vector<Case> cases = {
      {"0", 64, 0, ""},
      {"42", 64, 42, ""},
      {"+42", 64, 42, ""},
      {"-42", 64, -42, ""},
      {"0x10", 32, 16, ""},
      {"0X1f", 32, 31, ""},
      {"0o17", 32, 15, ""},
      {"017", 32, 15, ""},
      {"0b101", 32, 5, ""},
      {"-0x10", 32, -16, ""},
      {"1_000", 32, 1000, ""},
      {"0x_1f", 32, 31, ""},
      {"2147483647", 32, 2147483647, ""},
      {"-2147483648", 32, -2147483648LL, ""},
      {"9223372036854775807", 64, INT64_MAX, ""},
      {"-9223372036854775808", 64, INT64_MIN, ""},
      {"", 32, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"abc", 32, 0, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"2147483648", 32, 0, "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"-2147483649", 32, 0, "strconv.ParseInt: parsing \"-2147483649\": value out of range"},
      {"9223372036854775808", 0, 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"99999999999999999999999", 64, 0,
       "strconv.ParseInt: parsing \"99999999999999999999999\": value out of range"},
      {"08", 32, 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"0x", 32, 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"1__0", 32, 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"_10", 32, 0, "strconv.ParseInt: parsing \"_10\": invalid syntax"},
      {"10_", 32, 0, "strconv.ParseInt: parsing \"10_\": invalid syntax"},
      {"+-1", 32, 0, "strconv.ParseInt: parsing \"+-1\": invalid syntax"},
      {" 1", 32, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"1.5", 32, 0, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"0b2", 32, 0, "strconv.ParseInt: parsing \"0b2\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseInt(c.in, 0, c.bits);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // An explicit base takes no prefix and no underscores.
  EXPECT_FALSE(ParseInt("0x10", 16, 64).has_value());
  EXPECT_FALSE(ParseInt("1_0", 10, 64).has_value());
  EXPECT_EQ(*ParseInt("ff", 16, 64), 255);
  // Base 1 is rejected as a base, with its own message, although the digit text is fine.
  EXPECT_EQ(ParseInt("1", 1, 64).error().Text(), "strconv.ParseInt: parsing \"1\": invalid base 1");
}

// Mixed case such as "tRUE" and surrounding space are refused, so callers must trim the input
// themselves.
TEST(StrconvTest, ParseBoolTakesGoSpellingsOnly) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    EXPECT_EQ(ParseBool(f), false) << f;
  }
  for (const char* bad : {"", "yes", "tRUE", " true", "2"}) {
    ASSERT_FALSE(ParseBool(bad).has_value()) << bad;
    EXPECT_EQ(ParseBool(bad).error().Text(),
              std::string("strconv.ParseBool: parsing \"") + bad + "\": invalid syntax");
  }
}

TEST(QuoteTest, Quote) {
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("\n\t\x01\x7f"), R"("\n\t\x01\x7f")");
  EXPECT_EQ(Quote("h\xc3\xa9"), "\"h\xc3\xa9\"");
  EXPECT_EQ(Quote("\xff"), R"("\xff")");
  EXPECT_EQ(Quote("\xc2\xa0"), R"("\u00a0")");
}

}  // namespace
}  // namespace zarn::golang
