/*
 * Checks FormatGoDuration against a table of nanosecond counts, from zero and a negative value up
 * to the largest int64_t.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace zarn::base {
namespace {

TEST(DurationTest, GoText) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    std::string want;
  };
  // The bytes c2 b5 are the UTF-8 micro sign; the s after them is no hex digit, so it ends the
  // escape.
  std::vector<Case> cases = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5\xc2\xb5s"},
      {12503000, "12.503ms"},
      {1000000000, "1s"},
      {62500000000, "1m2.5s"},
      {3600000000000, "1h0m0s"},
      {-1500000, "-1.5ms"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatGoDuration(nanoseconds(c.ns)), c.want);
  }
}

}  // namespace
}  // namespace zarn::base
