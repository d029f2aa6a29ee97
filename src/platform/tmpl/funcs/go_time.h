#pragma once

// Times, zones and durations with the rules of Go's time package, for Sprig's date functions:
// layouts by reference time ("2006-01-02T15:04:05Z07:00"), zones from the system's zoneinfo
// files (TZif, with the POSIX rule of their footer for later years), the local zone from TZ or
// /etc/localtime, durations in Go's text form.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarn::tmpl::funcs {

class Location;
using LocationPtr = std::shared_ptr<const Location>;

// A zone in effect at an instant.
struct ZoneInfo {
  std::string name;
  int offset = 0;  // seconds east of UTC
  bool dst = false;
  int64_t start = 0;  // the range of instants (Unix seconds) it holds for
  int64_t end = 0;
};

class Location {
 public:
  struct Zone {
    std::string name;
    int offset = 0;
    bool dst = false;
  };
  struct Transition {
    int64_t when;
    uint8_t index;
  };

  const std::string& name() const { return name_; }
  ZoneInfo Lookup(int64_t unix_sec) const;
  // Go's lookupName: the offset of a zone abbreviation in effect around unix_sec.
  bool LookupName(std::string_view zone, int64_t unix_sec, int* offset) const;

  static LocationPtr UTC();
  // The process's local zone (TZ, else /etc/localtime), loaded once.
  static LocationPtr Local();
  static LocationPtr Fixed(std::string name, int offset);
  // time.LoadLocation: "" and "UTC" give UTC, "Local" the local zone, other names a zoneinfo
  // file. Errors: "time: invalid location name", "unknown time zone NAME".
  static Result<LocationPtr> Load(std::string_view name);
  // Parses TZif data.
  static Result<LocationPtr> FromTZData(std::string name, std::string_view data);

  // For tests: reloads the local zone from the environment.
  static void ResetLocalForTesting();

 private:
  std::string name_;
  std::vector<Zone> zones_;
  std::vector<Transition> tx_;
  std::string extend_;
  int FirstZone() const;
};

// time.Time: an instant with the zone it is shown in.
struct GoTime {
  int64_t sec = -62135596800;  // Unix seconds; the default is Go's zero time (year 1)
  int32_t nsec = 0;
  LocationPtr loc;  // null means UTC
  bool has_mono = false;
  int64_t mono = 0;  // monotonic reading (ns) when has_mono

  static GoTime Now();
  static GoTime Unix(int64_t sec, int64_t nsec);  // in the local zone

  bool IsZero() const { return sec == -62135596800 && nsec == 0; }
  GoTime In(LocationPtr l) const;
  GoTime Add(int64_t ns) const;
  // t - u in nanoseconds, saturated like Go's Sub.
  int64_t Sub(const GoTime& u) const;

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

  std::string Format(std::string_view layout) const;
  // Go's String(): "2006-01-02 15:04:05.999999999 -0700 MST" (and " m=+..." for Now()).
  std::string String() const;
};

// time.Date, normalising out-of-range fields.
GoTime MakeDate(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec,
                int64_t nsec, const LocationPtr& loc);

// time.ParseInLocation, with Go's ParseError texts.
[[nodiscard]] Result<GoTime> ParseTime(std::string_view layout, std::string_view value,
                                       const LocationPtr& loc);

// time.ParseDuration (nanoseconds), with Go's error texts.
[[nodiscard]] Result<int64_t> ParseDuration(std::string_view s);
// time.Duration.String().
std::string DurationString(int64_t ns);
// time.Duration.Round.
int64_t DurationRound(int64_t d, int64_t m);

// The names of months (1..12) and weekdays (0 = Sunday).
const char* MonthName(int month);
const char* WeekdayName(int wd);

}  // namespace zarn::tmpl::funcs
