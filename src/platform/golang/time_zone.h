#pragma once

// Time zones as Go's time package has them: zones read from the system's zoneinfo files
// (TZif, with the POSIX TZ rule of their footer for instants after the last transition), fixed
// zones, and the local zone from TZ or /etc/localtime.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarn::golang {

class Location;
// Locations are immutable once built and shared between threads.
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
  // file (under $ZONEINFO first). Errors: "time: invalid location name", "unknown time zone
  // NAME".
  static Result<LocationPtr> Load(std::string_view name);
  // Parses TZif data. Error: "malformed time zone information".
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

}  // namespace zarn::golang
