#pragma once

// The pieces of Go's time package that formatting, parsing and durations share: the elements of
// a reference-time layout ("2006-01-02T15:04:05Z07:00"), and the package's own number and quote
// helpers. Internal to the time units.

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::golang::time_internal {

enum Std {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  std::string_view suffix;
  int frac_digits = 0;
  char frac_sep = '.';
};

// The next element of a layout, with the literal text before it; std is kNone (and prefix the
// whole layout) when no element is left.
Chunk NextChunk(std::string_view layout);

inline bool IsTZStd(Std s) { return s >= kISO8601TZ && s <= kNumColonSecondsTZ; }
inline bool IsISO(Std s) { return s >= kISO8601TZ && s <= kISO8601ColonSecondsTZ; }

bool IsDigitAt(std::string_view s, size_t i);

// x in decimal, zero-padded to width digits (after the sign).
void AppendInt(std::string& b, int64_t x, int width);

// The time package's quote for error texts: ASCII as is (with \" and \\), every byte of other
// characters as a \x escape.
std::string TimeQuote(std::string_view s);

// The leading decimal digits of s as a number up to 1<<63; false on overflow. rem is what
// follows the digits.
bool LeadingInt(std::string_view s, uint64_t* x, std::string_view* rem);

}  // namespace zarn::golang::time_internal
