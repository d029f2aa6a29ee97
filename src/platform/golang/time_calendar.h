#pragma once

// The proleptic Gregorian calendar as Go's time package counts it, shared by the time units:
// days since the Unix epoch, leap years, month lengths and the English names of months and days.

#include <cstdint>
#include <limits>

namespace zarn::golang {

inline constexpr int64_t kSecondsPerDay = 86400;
// The ends of time for zone ranges that are open on one side.
inline constexpr int64_t kAlpha = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kOmega = std::numeric_limits<int64_t>::max();

// a / b rounded towards negative infinity; b must not be 0.
inline int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a civil date; month 1..12, day may run past the month.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d);
// The civil date of a day count since 1970-01-01.
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d);

inline bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Days before the first of each month in a common year; [12] is the year's length.
inline constexpr int kDaysBefore[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// The length of a month (1..12) in a year.
int DaysIn(int month, int64_t year);

extern const char* const kLongMonths[12];
extern const char* const kShortMonths[12];
extern const char* const kLongDays[7];  // 0 = Sunday
extern const char* const kShortDays[7];

// The names of months (1..12) and weekdays (0 = Sunday).
const char* MonthName(int month);
const char* WeekdayName(int wd);

}  // namespace zarn::golang
