/*
 * Creates, shifts, subtracts and breaks down instants, held as Unix seconds plus nanoseconds with
 * a location for display. Now also takes a monotonic reading, which Add moves along with the wall
 * time and Sub prefers when both sides have one. ToCivil turns an instant into local fields and
 * MakeDate goes the other way; both treat a null location as UTC.
 */
#include "platform/golang/time_instant.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/golang/time_calendar.h"

namespace zarn::golang {

namespace {
int64_t MonoNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// Zero point of the monotonic readings, which therefore mean something only within one process.
const int64_t kProcessStart = MonoNow();
}  // namespace

Time Time::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  Time t;
  // Rounding down keeps nsec from going negative before 1970: -1 ns becomes second -1 with nsec
  // 999999999.
  t.sec = FloorDiv(ns, 1000000000);
  t.nsec = static_cast<int32_t>(ns - t.sec * 1000000000);
  t.loc = Location::Local();
  t.has_mono = true;
  t.mono = MonoNow() - kProcessStart + 1;
  return t;
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= 1000000000) {
    int64_t n = FloorDiv(nsec, 1000000000);
    sec += n;
    nsec -= n * 1000000000;
  }
  Time t;
  t.sec = sec;
  t.nsec = static_cast<int32_t>(nsec);
  t.loc = Location::Local();
  return t;
}

Time Time::In(LocationPtr l) const {
  Time t = *this;
  t.loc = std::move(l);
  return t;
}

Time Time::Add(int64_t d) const {
  Time t = *this;
  int64_t dsec = d / 1000000000;
  // Division truncates towards zero, so the sum lies strictly between -1 and 2 seconds and one
  // carry is enough: nsec 200000000 plus d = -500000000 gives -300000000, corrected to second -1
  // and 700000000.
  int64_t nsec = static_cast<int64_t>(t.nsec) + d % 1000000000;
  if (nsec >= 1000000000) {
    ++dsec;
    nsec -= 1000000000;
  } else if (nsec < 0) {
    --dsec;
    nsec += 1000000000;
  }
  t.sec = static_cast<int64_t>(static_cast<uint64_t>(t.sec) + static_cast<uint64_t>(dsec));
  t.nsec = static_cast<int32_t>(nsec);
  if (t.has_mono) t.mono += d;
  return t;
}

int64_t Time::Sub(const Time& u) const {
  // Two monotonic readings give the elapsed time even if the wall clock was set in between.
  if (has_mono && u.has_mono) return mono - u.mono;
  // The span between two instants can exceed int64 nanoseconds, so it is computed in 128 bits and
  // then held to the int64 limits.
  __int128 d = (static_cast<__int128>(sec) - u.sec) * 1000000000 + (nsec - u.nsec);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

Time::Civil Time::ToCivil() const {
  Civil c;
  ZoneInfo z = loc ? loc->Lookup(sec) : ZoneInfo{"UTC", 0, false, 0, 0};
  c.zone = z.name;
  c.offset = z.offset;
  int64_t local =
      static_cast<int64_t>(static_cast<uint64_t>(sec) + static_cast<uint64_t>(z.offset));
  // Rounding down leaves 0..86399 seconds in the day for earlier dates too: local = -1 is day -1
  // at 23:59:59.
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t secs = local - days * kSecondsPerDay;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.yday = kDaysBefore[c.month - 1] + c.day + (IsLeap(c.year) && c.month > 2 ? 1 : 0);
  // Day 0 was a Thursday, number 4. Adding 7 makes a negative remainder usable: day -1 gives (-1 +
  // 7 + 4) % 7 = 3, a Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);
  return c;
}

Time MakeDate(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec,
              int64_t nsec, const LocationPtr& loc) {
  // Carries whole multiples of base from lo into hi, leaving lo in 0..base-1: -1 second becomes 59
  // and takes one minute away.
  auto norm = [](int64_t& hi, int64_t& lo, int64_t base) {
    if (lo < 0) {
      int64_t n = (-lo - 1) / base + 1;
      hi -= n;
      lo += n * base;
    }
    if (lo >= base) {
      int64_t n = lo / base;
      hi += n;
      lo -= n * base;
    }
  };
  // Beyond these bounds Go's own arithmetic overflows; keep ours defined.
  static constexpr int64_t kLimit = int64_t{1} << 40;
  auto clamp = [](int64_t v) { return std::clamp(v, -kLimit, kLimit); };
  year = clamp(year);
  month = clamp(month);
  day = clamp(day);
  hour = clamp(hour);
  min = clamp(min);
  sec = clamp(sec);
  int64_t m = month - 1;
  norm(year, m, 12);
  // The smallest unit goes first, because each carry must land in the next unit before that one is
  // normalized.
  norm(sec, nsec, 1000000000);
  norm(min, sec, 60);
  norm(hour, min, 60);
  norm(day, hour, 24);
  // The day is added to the first of the month rather than normalized, so 32 January becomes 1
  // February.
  int64_t days = DaysFromCivil(year, m + 1, 1) + day - 1;
  int64_t unix = days * kSecondsPerDay + hour * 3600 + min * 60 + sec;
  // At this point unix is the local reading taken as if it were UTC, so the zone found is only a
  // first guess.
  ZoneInfo z = loc ? loc->Lookup(unix) : ZoneInfo{"UTC", 0, false, kAlpha, kOmega};
  if (z.offset != 0) {
    int64_t utc = unix - z.offset;
    // If the corrected instant falls outside the period for which the guessed offset holds, the
    // zone is looked up again at that instant. loc is not null here, since the UTC fallback has
    // offset 0.
    if (utc < z.start || utc >= z.end) z = loc->Lookup(utc);
    unix -= z.offset;
  }
  Time t;
  t.sec = unix;
  t.nsec = static_cast<int32_t>(nsec);
  t.loc = loc;
  return t;
}

}  // namespace zarn::golang
