/*
 * Parses a time value against a Go reference-time layout. ParseTime steps through the layout with
 * NextChunk, matches the literal text, and lets small helpers cut fields off the front of a view
 * of the value. Fields are gathered first and combined after the loop, because an AM/PM marker, a
 * day of the year or a zone can come before the fields it affects. The zone is settled last: UTC,
 * then a numeric offset, then an abbreviation, then the caller's location.
 */
#include "platform/golang/time_parse.h"

#include "platform/golang/time_calendar.h"
#include "platform/golang/time_layout.h"

namespace zarn::golang {

using namespace time_internal;

namespace {

// Setting the 0x20 bit makes ASCII letters compare without regard to case; the range check keeps
// pairs such as '[' and '{', which differ in that bit alone, from matching. b must be at least as
// long as a.
bool Match(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char c1 = static_cast<unsigned char>(a[i]);
    unsigned char c2 = static_cast<unsigned char>(b[i]);
    if (c1 != c2) {
      c1 |= 'a' - 'A';
      c2 |= 'a' - 'A';
      if (c1 != c2 || c1 < 'a' || c1 > 'z') return false;
    }
  }
  return true;
}

// The index stored is 0-based, so ParseTime adds one for months. The matched name is cut from
// value on success, and value is left alone on failure.
bool LookupName(const char* const* tab, int n, std::string_view& value, int* out) {
  for (int i = 0; i < n; ++i) {
    std::string_view v = tab[i];
    if (value.size() >= v.size() && Match(value.substr(0, v.size()), v)) {
      *out = i;
      value.remove_prefix(v.size());
      return true;
    }
  }
  return false;
}

// Takes two digits when there are two, else one, unless fixed demands both: "7:05" gives 7 when
// fixed is false and fails when it is true.
bool GetNum(std::string_view& s, bool fixed, int* out) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    *out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  *out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool GetNum3(std::string_view& s, bool fixed, int* out) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && IsDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  *out = n;
  s.remove_prefix(i);
  return true;
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// A run of spaces in the layout matches a run of another length in the value, or the end of the
// value. Other characters must match exactly. On failure value stays at the point of mismatch,
// which the error text then shows.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

bool Atoi(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t q;
  std::string_view rem;
  if (!LeadingInt(s, &q, &rem) || !rem.empty()) return false;
  int64_t x = static_cast<int64_t>(q);
  *out = neg ? -x : x;
  return true;
}

// Returns the length of the sign and digits, not the offset: "+3" gives 2. A missing sign, no
// digits or an hour above 23 gives 0.
size_t ParseSignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  uint64_t x;
  std::string_view rem;
  if (!LeadingInt(value.substr(1), &x, &rem) || rem.size() == value.size() - 1) return 0;
  if (x > 23) return 0;
  return value.size() - rem.size();
}

bool ParseTimeZone(std::string_view value, size_t* len) {
  if (value.size() < 3) return false;
  // These two names hold lower-case letters, so the count of capitals below would refuse them.
  if (value.size() >= 4 && (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST")) {
    *len = 4;
    return true;
  }
  if (value.substr(0, 3) == "GMT") {
    *len = value.size() == 3 ? 3 : 3 + ParseSignedOffset(value.substr(3));
    // "GMT+3" has length 5; when no usable offset follows, ParseSignedOffset returns 0 and just
    // "GMT" is taken.
    return true;
  }
  if (value[0] == '+' || value[0] == '-') {
    *len = ParseSignedOffset(value);
    return *len > 0;
  }
  size_t upper = 0;
  // Counting stops at six because longer runs are refused in any case. Three capitals pass as they
  // are, while four or five must end in T, with WITA as the exception.
  for (; upper < 6; ++upper) {
    if (upper >= value.size()) break;
    if (value[upper] < 'A' || value[upper] > 'Z') break;
  }
  switch (upper) {
    case 5:
      if (value[4] == 'T') {
        *len = 5;
        return true;
      }
      return false;
    case 4:
      if (value[3] == 'T' || value.substr(0, 4) == "WITA") {
        *len = 4;
        return true;
      }
      return false;
    case 3:
      *len = 3;
      return true;
    default:
      return false;
  }
}

bool CommaOrPeriod(char c) { return c == '.' || c == ','; }

// Parses value[1:nbytes] as a fraction of a second.
bool ParseNanos(std::string_view value, size_t nbytes, int64_t* ns, std::string* range_err) {
  if (!CommaOrPeriod(value[0])) return false;
  // nbytes counts the separator, so 10 means nine digits. Further digits are dropped, not rounded.
  if (nbytes > 10) {
    value = value.substr(0, 10);
    nbytes = 10;
  }
  if (!Atoi(value.substr(1, nbytes - 1), ns)) return false;
  if (*ns < 0) {
    *range_err = "fractional second";
    return true;
  }
  // Scales the digits to nanoseconds: ".25" has nbytes 3, so 25 is multiplied by ten seven times,
  // giving 250000000.
  for (size_t i = 0; i < 10 - nbytes; ++i) *ns *= 10;
  return true;
}

}  // namespace

Result<Time> ParseTime(std::string_view layout_in, std::string_view value_in,
                       const LocationPtr& loc) {
  std::string_view layout = layout_in;
  std::string_view value = value_in;
  auto fail = [&](std::string_view value_elem, std::string_view layout_elem,
                  const std::string& message) -> Result<Time> {
    if (!message.empty()) {
      return std::unexpected(PlainError("parsing time " + TimeQuote(value_in) + message));
    }
    return std::unexpected(PlainError("parsing time " + TimeQuote(value_in) + " as " +
                                      TimeQuote(layout_in) + ": cannot parse " +
                                      TimeQuote(value_elem) + " as " + TimeQuote(layout_elem)));
  };
  bool am_set = false, pm_set = false;
  int64_t year = 0;
  // -1 marks a month, day or day of year that the value did not supply; the code after the loop
  // uses it to choose defaults and to decide what to cross-check.
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0;
  int64_t nsec = 0;
  LocationPtr z;
  int zone_offset = -1;
  // A separate flag is needed because -1 is itself a possible offset, one second west of UTC.
  bool zone_offset_set = false;
  std::string zone_name;

  while (true) {
    Chunk ch = NextChunk(layout);
    std::string_view stdstr =
        layout.substr(ch.prefix.size(), layout.size() - ch.prefix.size() - ch.suffix.size());
    if (!Skip(value, ch.prefix)) return fail(value, ch.prefix, "");
    if (ch.std == kNone) {
      if (!value.empty()) {
        return fail({}, {}, ": extra text: " + TimeQuote(value));
      }
      break;
    }
    // Advancing layout before the switch lets the seconds case look ahead to the element that
    // comes next.
    layout = ch.suffix;
    bool ok = true;
    std::string range_err;
    switch (ch.std) {
      case kYear: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        int64_t y;
        if (!Atoi(value.substr(0, 2), &y)) {
          ok = false;
          break;
        }
        value.remove_prefix(2);
        // Two-digit years turn over at 69: "69" is 1969 and "68" is 2068.
        year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case kLongYear:
        if (value.size() < 4 || !IsDigitAt(value, 0)) {
          ok = false;
          break;
        }
        ok = Atoi(value.substr(0, 4), &year);
        value.remove_prefix(4);
        break;
      case kMonth:
        ok = LookupName(kShortMonths, 12, value, &month);
        ++month;
        break;
      case kLongMonth:
        ok = LookupName(kLongMonths, 12, value, &month);
        ++month;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, ch.std == kZeroMonth, &month);
        // A month can be judged at once. The day has to wait until year and month are both known,
        // so the day cases below make no range check.
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case kWeekDay: {
        // The weekday has to be a valid name, but it is not compared with the date.
        int ignored;
        ok = LookupName(kShortDays, 7, value, &ignored);
        break;
      }
      case kLongWeekDay: {
        int ignored;
        ok = LookupName(kLongDays, 7, value, &ignored);
        break;
      }
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (ch.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(value, ch.std == kZeroDay, &day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        for (int i = 0; i < 2; ++i) {
          if (ch.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = GetNum3(value, ch.std == kZeroYearDay, &yday);
        break;
      case kHour:
        ok = GetNum(value, false, &hour);
        if (hour < 0 || hour >= 24) range_err = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(value, ch.std == kZeroHour12, &hour);
        if (hour < 0 || hour > 12) range_err = "hour";
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum(value, ch.std == kZeroMinute, &min);
        if (min < 0 || min >= 60) range_err = "minute";
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum(value, ch.std == kZeroSecond, &sec);
        if (sec < 0 || sec >= 60) {
          range_err = "second";
          break;
        }
        // A fraction after the seconds is accepted even when the layout has none: "05" reads
        // "07.5" as 7 seconds and 500000000 nanoseconds. If the next layout element is itself a
        // fraction, the digits are left for it.
        if (value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigitAt(value, 1)) {
          Std next = NextChunk(layout).std;
          if (next == kFracSecond0 || next == kFracSecond9) break;
          size_t n = 2;
          while (n < value.size() && IsDigitAt(value, n)) ++n;
          ok = ParseNanos(value, n, &nsec, &range_err);
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        // The marker's case follows the layout, so "PM" refuses "pm". The hour is not adjusted yet
        // because the marker may come before it.
        if (p == (ch.std == kPM ? "PM" : "pm")) {
          pm_set = true;
        } else if (p == (ch.std == kPM ? "AM" : "am")) {
          am_set = true;
        } else {
          ok = false;
        }
        break;
      }
      case kTZ: {
        if (value.size() >= 3 && value.substr(0, 3) == "UTC") {
          z = Location::UTC();
          value.remove_prefix(3);
          break;
        }
        size_t n;
        if (!ParseTimeZone(value, &n)) {
          ok = false;
          break;
        }
        // Turning the name into an offset needs the full date and time, so it is kept until the
        // loop is done.
        zone_name = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        // Zeros demand that exact number of digits: ".000" takes four characters, separator
        // included.
        size_t ndigit = 1 + static_cast<size_t>(ch.frac_digits);
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        ok = ParseNanos(value, ndigit, &nsec, &range_err);
        value.remove_prefix(ndigit);
        break;
      }
      case kFracSecond9: {
        // Nines make the fraction optional, so a missing one is no error, and up to nine digits
        // are read whatever the count of nines.
        if (value.size() < 2 || !CommaOrPeriod(value[0]) || value[1] < '0' || value[1] > '9') {
          break;
        }
        size_t i = 0;
        while (i < 9 && i + 1 < value.size() && value[i + 1] >= '0' && value[i + 1] <= '9') ++i;
        ok = ParseNanos(value, 1 + i, &nsec, &range_err);
        value.remove_prefix(1 + i);
        break;
      }
      default: {
        // Numeric zones.
        Std s = ch.std;
        if ((s == kISO8601TZ || s == kISO8601ShortTZ || s == kISO8601ColonTZ) && !value.empty() &&
            value[0] == 'Z') {
          value.remove_prefix(1);
          z = Location::UTC();
          break;
        }
        // Parts that the layout form lacks become "00", so one calculation serves the forms with
        // and without minutes or seconds.
        std::string_view sign, hh, mm, ss;
        if (s == kISO8601ColonTZ || s == kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), ss = "00";
          value.remove_prefix(6);
        } else if (s == kNumShortTZ || s == kISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00", ss = "00";
          value.remove_prefix(3);
        } else if (s == kISO8601ColonSecondsTZ || s == kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2),
          ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (s == kISO8601SecondsTZ || s == kNumSecondsTz) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2),
          ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), ss = "00";
          value.remove_prefix(5);
        }
        int64_t h = 0, m = 0, sc = 0;
        ok = Atoi(hh, &h) && Atoi(mm, &m) && Atoi(ss, &sc);
        // "-03:30" gives (3 * 60 + 30) * 60 = 12600, which the sign below turns into -12600.
        zone_offset = static_cast<int>((h * 60 + m) * 60 + sc);
        zone_offset_set = true;
        if (sign[0] == '-') {
          zone_offset = -zone_offset;
        } else if (sign[0] != '+') {
          ok = false;
        }
        break;
      }
    }
    if (!range_err.empty()) return fail(value, stdstr, ": " + range_err + " out of range");
    // Each element leaves `value` where Go's parser leaves it when it fails.
    if (!ok) return fail(value, stdstr, "");
  }
  // Noon and midnight are the special cases: 12 PM stays 12 and 12 AM becomes 0.
  if (pm_set && hour < 12) {
    hour += 12;
  } else if (am_set && hour == 12) {
    hour = 0;
  }
  if (yday >= 0) {
    int d = 0, m = 0;
    if (IsLeap(year)) {
      // In a leap year day 60 is February 29. Later days move back by one so that the common-year
      // table fits: day 366 becomes 365 and passes the check below, while in a common year it is
      // refused.
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    if (yday < 1 || yday > 365) return fail({}, {}, ": day-of-year out of range");
    if (m == 0) {
      // Dividing by 31 gives the right month or the one before it, and the table corrects it. Day
      // 60 of a common year starts as 59 / 31 + 1 = 2; the 59 days up to the end of February are
      // fewer than 60, so it becomes March 1.
      m = (yday - 1) / 31 + 1;
      if (kDaysBefore[m] < yday) ++m;
      d = yday - kDaysBefore[m - 1];
    }
    if (month >= 0 && month != m) return fail({}, {}, ": day-of-year does not match month");
    month = m;
    if (day >= 0 && day != d) return fail({}, {}, ": day-of-year does not match day");
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // MakeDate normalises out-of-range fields, so without this check February 30 would become a day
  // in March.
  if (day < 1 || day > DaysIn(month, year)) return fail({}, {}, ": day out of range");

  if (z) return MakeDate(year, month, day, hour, min, sec, nsec, z);
  LocationPtr local = loc ? loc : Location::UTC();
  if (zone_offset_set) {
    // The fields are first read as UTC; subtracting the offset gives the instant, so 10:00 at
    // -25200 becomes 17:00 UTC. If local has that offset at that instant, and the same name when
    // one was given, the result keeps local instead of a fixed zone.
    Time t = MakeDate(year, month, day, hour, min, sec, nsec, Location::UTC());
    t.sec -= zone_offset;
    ZoneInfo info = local->Lookup(t.sec);
    if (info.offset == zone_offset && (zone_name.empty() || info.name == zone_name)) {
      t.loc = local;
      return t;
    }
    t.loc = Location::Fixed(zone_name, zone_offset);
    return t;
  }
  if (!zone_name.empty()) {
    Time t = MakeDate(year, month, day, hour, min, sec, nsec, Location::UTC());
    int offset = 0;
    // LookupName takes the clock reading as if it were UTC and allows for the zone's offset
    // itself; the offset it returns then turns the reading into the instant.
    if (local->LookupName(zone_name, t.sec, &offset)) {
      t.sec -= offset;
      t.loc = local;
      return t;
    }
    if (zone_name.size() > 3 && zone_name.substr(0, 3) == "GMT") {
      int64_t h = 0;
      Atoi(std::string_view(zone_name).substr(3), &h);
      offset = static_cast<int>(h * 3600);
    }
    t.loc = Location::Fixed(zone_name, offset);
    return t;
  }
  return MakeDate(year, month, day, hour, min, sec, nsec, local);
}

}  // namespace zarn::golang
