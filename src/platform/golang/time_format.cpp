// Time::Format and Time::String (declared in time_instant.h).

#include <string>

#include "platform/golang/time_calendar.h"
#include "platform/golang/time_instant.h"
#include "platform/golang/time_layout.h"

namespace zarn::golang {

using namespace time_internal;

// Walks the layout from left to right: NextChunk splits off literal text and one element, the
// literal is copied, the element is written from the civil fields, and the walk goes on with the
// suffix. The fields are computed once, so every element describes the same local time.
std::string Time::Format(std::string_view layout) const {
  Civil c = ToCivil();
  std::string b;
  while (!layout.empty()) {
    Chunk ch = NextChunk(layout);
    b.append(ch.prefix);
    // The prefix is appended before this test, so literal text behind the last element still
    // reaches the output.
    if (ch.std == kNone) break;
    layout = ch.suffix;
    // Hours 0 and 12 both show as 12 on a 12-hour clock, and 13 shows as 1.
    int hr12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    switch (ch.std) {
      case kYear: {
        // The sign is dropped for the two-digit year, so year -44 is written as 44.
        int64_t y = c.year < 0 ? -c.year : c.year;
        AppendInt(b, y % 100, 2);
        break;
      }
      case kLongYear:
        AppendInt(b, c.year, 4);
        break;
      case kMonth:
        b += kShortMonths[c.month - 1];
        break;
      case kLongMonth:
        b += kLongMonths[c.month - 1];
        break;
      case kNumMonth:
        AppendInt(b, c.month, 0);
        break;
      case kZeroMonth:
        AppendInt(b, c.month, 2);
        break;
      case kWeekDay:
        b += kShortDays[c.weekday];
        break;
      case kLongWeekDay:
        b += kLongDays[c.weekday];
        break;
      case kDay:
        AppendInt(b, c.day, 0);
        break;
      case kUnderDay:
        if (c.day < 10) b.push_back(' ');
        AppendInt(b, c.day, 0);
        break;
      case kZeroDay:
        AppendInt(b, c.day, 2);
        break;
      case kUnderYearDay:
        // Pads with spaces to three columns, so day 7 gets two spaces and day 45 gets one.
        if (c.yday < 100) {
          b.push_back(' ');
          if (c.yday < 10) b.push_back(' ');
        }
        AppendInt(b, c.yday, 0);
        break;
      case kZeroYearDay:
        AppendInt(b, c.yday, 3);
        break;
      case kHour:
        AppendInt(b, c.hour, 2);
        break;
      case kHour12:
        AppendInt(b, hr12, 0);
        break;
      case kZeroHour12:
        AppendInt(b, hr12, 2);
        break;
      case kMinute:
        AppendInt(b, c.minute, 0);
        break;
      case kZeroMinute:
        AppendInt(b, c.minute, 2);
        break;
      case kSecond:
        AppendInt(b, c.second, 0);
        break;
      case kZeroSecond:
        AppendInt(b, c.second, 2);
        break;
      case kPM:
        b += c.hour >= 12 ? "PM" : "AM";
        break;
      case kpm:
        b += c.hour >= 12 ? "pm" : "am";
        break;
      case kTZ: {
        // The zone's abbreviation is preferred; a zone without one is written as a signed offset
        // in hours and minutes, so -12600 seconds becomes "-0330".
        if (!c.zone.empty()) {
          b += c.zone;
          break;
        }
        int zone = c.offset / 60;
        if (zone < 0) {
          b.push_back('-');
          zone = -zone;
        } else {
          b.push_back('+');
        }
        AppendInt(b, zone / 60, 2);
        AppendInt(b, zone % 60, 2);
        break;
      }
      case kFracSecond0:
      case kFracSecond9: {
        std::string digits = std::to_string(nsec);
        // Leading zeros restore the place value that to_string loses: 1234567 ns becomes
        // "001234567". This needs nsec to be within 0..999999999, as a longer number would make
        // the count wrap.
        digits.insert(0, 9 - digits.size(), '0');
        int n = std::min(ch.frac_digits, 9);
        // The two kinds differ in trailing zeros: kFracSecond0 keeps them, while kFracSecond9
        // drops them and, when no digit is left, leaves out the separator too. In both, surplus
        // digits are cut, not rounded.
        if (ch.std == kFracSecond9) {
          while (n > 0 && digits[static_cast<size_t>(n) - 1] == '0') --n;
          if (n == 0) break;
        }
        b.push_back(ch.frac_sep);
        b.append(digits, 0, static_cast<size_t>(n));
        break;
      }
      default:
        if (IsTZStd(ch.std)) {
          // The ISO forms write a zero offset as "Z", while the numeric forms go on to print
          // zeros.
          if (c.offset == 0 && IsISO(ch.std)) {
            b.push_back('Z');
            break;
          }
          int zone = c.offset / 60;
          int absoffset = c.offset;
          if (zone < 0) {
            b.push_back('-');
            zone = -zone;
            absoffset = -absoffset;
          } else {
            b.push_back('+');
          }
          AppendInt(b, zone / 60, 2);
          Std s = ch.std;
          // Only the colon forms separate hours from minutes, so an offset of 19800 seconds comes
          // out as "+05:30" or "+0530".
          if (s == kISO8601ColonTZ || s == kNumColonTZ || s == kISO8601ColonSecondsTZ ||
              s == kNumColonSecondsTZ) {
            b.push_back(':');
          }
          // The short forms end after the hours, and any minutes in the offset are left out.
          if (s != kNumShortTZ && s != kISO8601ShortTZ) AppendInt(b, zone % 60, 2);
          if (s == kISO8601SecondsTZ || s == kNumSecondsTz || s == kNumColonSecondsTZ ||
              s == kISO8601ColonSecondsTZ) {
            if (s == kNumColonSecondsTZ || s == kISO8601ColonSecondsTZ) b.push_back(':');
            AppendInt(b, absoffset % 60, 2);
          }
        }
    }
  }
  return b;
}

// Appends the monotonic reading, when there is one, as " m=" with a sign and seconds to nine
// places: mono = 1500000000 adds " m=+1.500000000".
std::string Time::String() const {
  std::string s = Format("2006-01-02 15:04:05.999999999 -0700 MST");
  if (has_mono) {
    uint64_t m2 = static_cast<uint64_t>(mono);
    char sign = '+';
    if (mono < 0) {
      sign = '-';
      // Negating as unsigned also handles the lowest int64, which has no positive counterpart.
      m2 = static_cast<uint64_t>(0) - m2;
    }
    // Splits the reading in base 1000000000: m2 holds nanoseconds, m1 seconds and m0 billions of
    // seconds.
    uint64_t m1 = m2 / 1000000000;
    m2 %= 1000000000;
    uint64_t m0 = m1 / 1000000000;
    m1 %= 1000000000;
    std::string buf = " m=";
    buf.push_back(sign);
    int wid = 0;
    if (m0 != 0) {
      AppendInt(buf, static_cast<int64_t>(m0), 0);
      // Once m0 has been written, m1 continues the same number and must keep its leading zeros.
      wid = 9;
    }
    AppendInt(buf, static_cast<int64_t>(m1), wid);
    buf.push_back('.');
    AppendInt(buf, static_cast<int64_t>(m2), 9);
    s += buf;
  }
  return s;
}

}  // namespace zarn::golang
