/*
 * Checks the conversion between doubles and text, which has to match Go's strconv digit for digit.
 * Formatting is tested at 64 and at 32 bits, since the shortest text depends on the width, and
 * parsing is tested with its exact error messages.
 */
#include "platform/golang/strconv_float.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zarn::golang {
namespace {

TEST(FormatFloatTest, Format) {
  struct Case {
    double f;
    char fmt;
    // A precision of -1 asks for the fewest digits that still read back as the same number.
    int prec;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // With 'g' and precision -1, an exponent below -4 or from 6 up switches to the exponent form:
  // 100000 stays plain and 1000000 becomes 1e+06. A given precision replaces the 6, so 1234567
  // with 3 digits gives 1.23e+06, and precision 0 counts as 1. 2.5 with no decimals is an exact
  // tie and rounds to the even 2.
  std::vector<Case> cases = {
      {0, 'g', -1, "0"},
      {-0.0, 'g', -1, "-0"},
      {1, 'g', -1, "1"},
      {1000000, 'g', -1, "1e+06"},
      {100000, 'g', -1, "100000"},
      {123456789, 'g', -1, "1.23456789e+08"},
      {0.0001, 'g', -1, "0.0001"},
      {0.00001, 'g', -1, "1e-05"},
      {3.14, 'g', -1, "3.14"},
      {1e21, 'g', -1, "1e+21"},
      {1e100, 'e', -1, "1e+100"},
      {0.1, 'f', -1, "0.1"},
      {1e21, 'f', -1, "1000000000000000000000"},
      {1.5, 'e', -1, "1.5e+00"},
      {3.14159, 'f', 2, "3.14"},
      {2.5, 'f', 0, "2"},
      {3.14159, 'e', 3, "3.142e+00"},
      {3.14159, 'g', 3, "3.14"},
      {1234567, 'g', 3, "1.23e+06"},
      {100, 'g', 0, "1e+02"},
      {0, 'e', 2, "0.00e+00"},
      {1e-7, 'G', -1, "1E-07"},
      {inf, 'g', -1, "+Inf"},
      {-inf, 'f', 2, "-Inf"},
      {std::nan(""), 'g', -1, "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec), c.want);
  }
}

TEST(FormatFloatTest, Format32Bits) {
  struct Case {
    double f;
    std::string want;
  };
  // Answers of Go's strconv.FormatFloat(f, 'g', -1, 32).
  std::vector<Case> cases = {
      {1.1, "1.1"},
      {1.0, "1"},
      {1e6, "1e+06"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1.2345678, "1.2345678"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {16777217, "1.6777216e+07"},
      {-2.5, "-2.5"},
      {0, "0"},
      {3.14159265358979, "3.1415927"},
      {1e-10, "1e-10"},
      {0.1, "0.1"},
      {100, "100"},
      {1e21, "1e+21"},
      {2.5e-5, "2.5e-05"},
  };
  for (const auto& c : cases) {
    // The cast rounds to float before formatting. 16777217 is 2^24 + 1, which a float can't hold,
    // so the expected text is that of 16777216.
    EXPECT_EQ(FormatFloat(static_cast<float>(c.f), 'g', -1, 32), c.want) << c.f;
  }
}

TEST(FormatFloatTest, Parse) {
  struct Case {
    std::string in;
    double want;
    std::string err;
  };
  // Hexadecimal input needs a binary exponent: "0x1.8p1" is 1.5 * 2 = 3, while "0x10" is refused.
  // The two ends of the range differ: "1e-400" quietly becomes 0, but "1e400" is an error. An
  // underscore may stand singly between digits, not doubled.
  std::vector<Case> cases = {
      {"1", 1, ""},
      {"-1.5", -1.5, ""},
      {"+.5", 0.5, ""},
      {"5.", 5, ""},
      {"1e3", 1000, ""},
      {"1E-2", 0.01, ""},
      {"1_000.5", 1000.5, ""},
      {"0x1p4", 16, ""},
      {"0x1.8p1", 3, ""},
      {"Inf", std::numeric_limits<double>::infinity(), ""},
      {"-infinity", -std::numeric_limits<double>::infinity(), ""},
      {"1e-400", 0, ""},
      {"", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"abc", 0, "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"1e", 0, "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {"0x10", 0, "strconv.ParseFloat: parsing \"0x10\": invalid syntax"},
      {"1__0", 0, "strconv.ParseFloat: parsing \"1__0\": invalid syntax"},
      {"+nan", 0, "strconv.ParseFloat: parsing \"+nan\": invalid syntax"},
      {"infx", 0, "strconv.ParseFloat: parsing \"infx\": invalid syntax"},
      {"1e400", 0, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {".", 0, "strconv.ParseFloat: parsing \".\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseFloat(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // Kept out of the table because NaN compares unequal to itself, so the equality check there
  // could never pass.
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
}

}  // namespace
}  // namespace zarn::golang
