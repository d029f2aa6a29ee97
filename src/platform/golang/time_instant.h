#pragma once

// time.Time: an instant (Unix seconds and nanoseconds) with the zone it is shown in, and an
// optional monotonic clock reading as Now() takes one. Format and String are written in
// time_format.cpp; parsing is in time_parse.h.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/golang/time_zone.h"

namespace zarn::golang {

struct Time {
  int64_t sec = -62135596800;  // Unix seconds; the default is Go's zero time (year 1)
  int32_t nsec = 0;
  LocationPtr loc;  // null means UTC
  bool has_mono = false;
  int64_t mono = 0;  // monotonic reading (ns) when has_mono

  static Time Now();
  static Time Unix(int64_t sec, int64_t nsec);  // in the local zone

  bool IsZero() const { return sec == -62135596800 && nsec == 0; }
  Time In(LocationPtr l) const;
  Time Add(int64_t ns) const;
  // t - u in nanoseconds, saturated like Go's Sub.
  int64_t Sub(const Time& u) const;

  struct Civil {
    int64_t year;
    int month;  // 1..12
    int day;
    int hour;
    int minute;
    int second;
    int yday;     // 1..366
    int weekday;  // 0 = Sunday
    std::string zone;
    int offset;
  };
  Civil ToCivil() const;

  // Go's Format with a reference-time layout ("2006-01-02T15:04:05Z07:00").
  std::string Format(std::string_view layout) const;
  // Go's String(): "2006-01-02 15:04:05.999999999 -0700 MST" (and " m=+..." for Now()).
  std::string String() const;
};

// time.Date, normalising out-of-range fields; a null loc is UTC.
Time MakeDate(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec,
              int64_t nsec, const LocationPtr& loc);

}  // namespace zarn::golang
