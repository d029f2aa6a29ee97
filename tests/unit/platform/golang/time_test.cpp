/*
 * Checks durations, time zones, and the formatting and parsing of times against Go's behaviour.
 * Durations are plain int64_t nanosecond counts, while an instant keeps its seconds and
 * nanoseconds apart and is shown through a location. The zone tests load Europe/Berlin by name, so
 * they need zone data on the machine that runs them. Layouts are written in Go's style, as the
 * reference time spelled out.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/golang/time_duration.h"
#include "platform/golang/time_instant.h"
#include "platform/golang/time_parse.h"
#include "platform/golang/time_zone.h"

namespace zarn::golang {
namespace {

TEST(DurationTest, StringIsGoText) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  // Below one second the unit shrinks to fit, so 1500 prints as 1.5 microseconds. From one second
  // up the text uses hours, minutes and seconds, with 62.5 s giving "1m2.5s". INT64_MIN needs its
  // own row because its magnitude doesn't fit an int64_t and it can't simply be negated.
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
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DurationString(c.ns), c.want);
  }
}

TEST(DurationTest, ParseLikeGo) {
  struct Case {
    std::string in;
    int64_t want;
    std::string err;
  };
  // The parts add up: "1h2m3.5s" is 3600 + 120 + 3.5 = 3723.5 s. The microsecond unit has three
  // spellings, with u, the micro sign or the Greek letter mu. 9223372036854775808ns is valid only
  // with a minus sign, as the positive range ends one lower.
  std::vector<Case> cases = {
      {"0", 0, ""},
      {"1h2m3.5s", 3723500000000, ""},
      {"-1.5h", -5400000000000, ""},
      {".5s", 500000000, ""},
      {"1.s", 1000000000, ""},
      {"3us", 3000, ""},
      {"3\xc2\xb5s", 3000, ""},
      {"3\xce\xbcs", 3000, ""},
      {"-9223372036854775808ns", INT64_MIN, ""},
      {"9223372036854775808ns", 0, R"(time: invalid duration "9223372036854775808ns")"},
      {"", 0, R"(time: invalid duration "")"},
      {".", 0, R"(time: invalid duration ".")"},
      {"1", 0, R"(time: missing unit in duration "1")"},
      {"1d", 0, R"(time: unknown unit "d" in duration "1d")"},
      {"1\xffs", 0, R"(time: unknown unit "\xffs" in duration "1\xffs")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // Halves round away from zero, so 1.5 s becomes 2 s and -1.5 s becomes -2 s. Where rounding up
  // would pass the largest int64_t, the result stays at that maximum.
  EXPECT_EQ(DurationRound(1500000000, 1000000000), 2000000000);
  EXPECT_EQ(DurationRound(-1500000000, 1000000000), -2000000000);
  EXPECT_EQ(DurationRound(INT64_MAX, 1000000000), INT64_MAX);
}

// Zoneinfo transitions up to the file's last one, its footer rule after that, and fixed zones.
TEST(TimeZoneTest, FormatsInZonesFromFilesAndRules) {
  auto berlin = Location::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value()) << berlin.error().Text();
  const char* layout = "2006-01-02 15:04:05 -0700 MST";
  struct Case {
    int64_t year, month, day, hour;
    std::string want;
  };
  std::vector<Case> cases = {
      {2024, 7, 1, 12, "2024-07-01 14:00:00 +0200 CEST"},
      {2024, 1, 1, 12, "2024-01-01 13:00:00 +0100 CET"},
      {2100, 1, 15, 0, "2100-01-15 01:00:00 +0100 CET"},
      {2100, 7, 15, 0, "2100-07-15 02:00:00 +0200 CEST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The instant is built in UTC and only shown in Berlin, so noon in July reads 14:00 with the
    // two-hour summer offset and noon in January reads 13:00.
    Time t = MakeDate(c.year, c.month, c.day, c.hour, 0, 0, 0, Location::UTC());
    EXPECT_EQ(t.In(*berlin).Format(layout), c.want);
  }
  // The offset is in seconds east of UTC, which makes five hours west negative.
  Time fixed = MakeDate(2009, 11, 10, 23, 0, 0, 0, Location::Fixed("X", -5 * 3600));
  EXPECT_EQ(fixed.String(), "2009-11-10 23:00:00 -0500 X");
  // A default Time is the first instant of year 1, not the Unix epoch. In the layout "Z07:00"
  // prints a bare Z when the offset is zero.
  EXPECT_EQ(Time().In(Location::UTC()).Format("2006-01-02T15:04:05Z07:00"), "0001-01-01T00:00:00Z");

  // A name with ".." gets a different error from an unknown zone, so the two cases can be told
  // apart.
  EXPECT_EQ(Location::Load("../etc/passwd").error().Text(), "time: invalid location name");
  EXPECT_EQ(Location::Load("Nowhere/City").error().Text(), "unknown time zone Nowhere/City");
  // The data holds the four magic bytes and nothing after them, so the header is cut short.
  EXPECT_EQ(Location::FromTZData("x", "TZif").error().Text(), "malformed time zone information");
}

TEST(TimeParseTest, ZonesAndErrorsLikeGo) {
  auto berlin = Location::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value()) << berlin.error().Text();
  // An abbreviation the location knows takes its offset.
  auto t = ParseTime("2006-01-02 15:04 MST", "2024-01-10 08:00 CET", *berlin);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  // 08:00 CET is one hour ahead of UTC, hence 07:00 on the other side of the comparison.
  EXPECT_EQ(t->sec, MakeDate(2024, 1, 10, 7, 0, 0, 0, nullptr).sec);
  EXPECT_EQ(t->Format("15:04 -0700 MST"), "08:00 +0100 CET");
  auto numeric =
      ParseTime("2006-01-02T15:04:05.999Z07:00", "2024-01-10T08:00:00.25+05:30", nullptr);
  ASSERT_TRUE(numeric.has_value()) << numeric.error().Text();
  // The text has two fraction digits although the layout shows three. They count as a decimal
  // fraction, so ".25" is 250000000 ns and not 25.
  EXPECT_EQ(numeric->nsec, 250000000);
  EXPECT_EQ(numeric->Format("15:04:05.000 -07:00"), "08:00:00.250 +05:30");

  struct Bad {
    std::string layout, value, err;
  };
  // A mismatch names the layout and the element it failed on, while a value out of range names
  // only the input. 2023 isn't a leap year, so 29 February is refused and not moved to March. Even
  // a single trailing space counts as extra text.
  std::vector<Bad> bad = {
      {"2006-01-02", "x", R"(parsing time "x" as "2006-01-02": cannot parse "x" as "2006")"},
      {"2006-01-02", "2024-13-01", R"(parsing time "2024-13-01": month out of range)"},
      {"2006-01-02", "2023-02-29", R"(parsing time "2023-02-29": day out of range)"},
      {"2006-01-02", "2024-01-02 ", R"(parsing time "2024-01-02 ": extra text: " ")"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.value);
    auto r = ParseTime(b.layout, b.value, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), b.err);
  }
}

}  // namespace
}  // namespace zarn::golang
