/*
 * Computes with instants, time zones and durations by the rules of Go's time package, and converts
 * them to and from text. A GoTime counts seconds and nanoseconds since 1970 in UTC and points to a
 * Location, which finds the offset in force from a zone file's transitions or the rule in its
 * footer. Format goes through ToCivil to get calendar fields; ParseTime collects such fields and
 * hands them to MakeDate, which goes back to an instant. Format and ParseTime both cut the layout
 * into elements with NextChunk, so they agree on what a layout means. The local zone is loaded
 * once, under a mutex, and then shared.
 */
#include "platform/tmpl/funcs/go_time.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "base/duration.h"

namespace zarn::tmpl::funcs {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// The ends of the int64 range stand for a zone interval with no start or no end.
constexpr int64_t kAlpha = std::numeric_limits<int64_t>::min();
constexpr int64_t kOmega = std::numeric_limits<int64_t>::max();

// Rounds down where C++ rounds toward zero, so times before 1970 land in the right day: -1 / 86400
// gives -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // The factor 153 / 5 spreads the 31 and 30 day months from March on: January is month 10, and
  // (153 * 10 + 2) / 5 = 306 days precede it.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01, era 4 and day 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, through the same March-based years and 400-year eras. Day 0 gives
// era 4, year 369 of it, day 306 of that year, and so 1970-01-01.
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days met so far, so that a plain division by 365 yields the year of the
  // era, 0 to 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Days of a common year before each month, with January at index 0. The thirteenth entry lets
// DaysIn subtract for December too.
const int kDaysBefore[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// month must be 1 to 12, since it indexes the table directly.
int DaysIn(int month, int64_t year) {
  if (month == 2 && IsLeap(year)) return 29;
  return kDaysBefore[month] - kDaysBefore[month - 1];
}

const char* const kLongMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
const char* const kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char* const kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// ---- POSIX TZ rules (the footer of TZif files) ---------------------------------------------

struct Rule {
  // kJulian counts 1 to 365 and never counts February 29, kDOY counts 0 to 365 and does, and
  // kMonthWeekDay takes a weekday (0 is Sunday) in a week of a month, where week 5 means the last.
  enum Kind { kJulian, kDOY, kMonthWeekDay } kind = kJulian;
  int day = 0;
  int week = 0;
  int mon = 0;
  int time = 0;  // seconds after midnight
};

// Takes a zone name off the front of s. A plain name ends at a digit, sign or comma and needs
// three characters; a name in angle brackets may hold digits and signs, as in "<+03>-3", which
// gives "+03" and leaves "-3".
bool TzName(std::string_view& s, std::string* name) {
  if (s.empty()) return false;
  if (s[0] != '<') {
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if ((c >= '0' && c <= '9') || c == ',' || c == '-' || c == '+') {
        if (i < 3) return false;
        *name = std::string(s.substr(0, i));
        s.remove_prefix(i);
        return true;
      }
    }
    if (s.size() < 3) return false;
    *name = std::string(s);
    s = {};
    return true;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '>') {
      *name = std::string(s.substr(1, i - 1));
      s.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

bool TzNum(std::string_view& s, int min, int max, int* out) {
  if (s.empty()) return false;
  int n = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    n = n * 10 + (s[i] - '0');
    // Stopping at the first value above max also keeps n from overflowing on a long run of digits.
    if (n > max) return false;
  }
  if (i == 0 || n < min) return false;
  s.remove_prefix(i);
  *out = n;
  return true;
}

// Reads [+-]h[:mm[:ss]] into seconds: "5:30" gives 5 * 3600 + 30 * 60 = 19800. The sign is kept as
// written; TzSet turns it round.
bool TzOffset(std::string_view& s, int* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  int hours;
  if (!TzNum(s, 0, 24 * 7, &hours)) return false;
  int off = hours * 3600;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    int mins;
    if (!TzNum(s, 0, 59, &mins)) return false;
    off += mins * 60;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      int secs;
      if (!TzNum(s, 0, 59, &secs)) return false;
      off += secs;
    }
  }
  *out = neg ? -off : off;
  return true;
}

// Reads one of "Jn", "Mm.w.d" or "n", each with an optional "/time", and leaves s at what follows.
bool TzRule(std::string_view& s, Rule* r) {
  if (s.empty()) return false;
  if (s[0] == 'J') {
    s.remove_prefix(1);
    int jday;
    if (!TzNum(s, 1, 365, &jday)) return false;
    r->kind = Rule::kJulian;
    r->day = jday;
  } else if (s[0] == 'M') {
    s.remove_prefix(1);
    int mon, week, day;
    if (!TzNum(s, 1, 12, &mon) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!TzNum(s, 1, 5, &week) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!TzNum(s, 0, 6, &day)) return false;
    r->kind = Rule::kMonthWeekDay;
    r->day = day;
    r->week = week;
    r->mon = mon;
  } else {
    int day;
    if (!TzNum(s, 0, 365, &day)) return false;
    r->kind = Rule::kDOY;
    r->day = day;
  }
  // Without a time the change happens at 02:00 on the clock.
  if (s.empty() || s[0] != '/') {
    r->time = 2 * 3600;
    return true;
  }
  s.remove_prefix(1);
  int off;
  if (!TzOffset(s, &off)) return false;
  r->time = off;
  return true;
}

// Gives the moment of a change as seconds from the start of the year in UTC. off is the offset in
// force before the change, because the rule's clock time is read on the old clock.
int64_t TzRuleTime(int64_t year, const Rule& r, int off) {
  int64_t s = 0;
  switch (r.kind) {
    case Rule::kJulian:
      s = static_cast<int64_t>(r.day - 1) * kSecondsPerDay;
      // J60 is March 1 in each year, so in a leap year days from 60 on move by one.
      if (IsLeap(year) && r.day >= 60) s += kSecondsPerDay;
      break;
    case Rule::kDOY:
      s = static_cast<int64_t>(r.day) * kSecondsPerDay;
      break;
    case Rule::kMonthWeekDay: {
      // Weekday of the first day of the month.
      int64_t first = DaysFromCivil(year, r.mon, 1);
      // Day 0, 1970-01-01, was a Thursday, hence the 4; adding 7 keeps the remainder positive for
      // earlier dates.
      int dow = static_cast<int>(((first % 7) + 7 + 4) % 7);
      // d is the zero-based day of the month of the first such weekday. For M3.2.0 in 2024, March
      // 1 is a Friday (5), so d = 0 - 5 + 7 = 2, and the second week makes it 9, which is March
      // 10.
      int d = r.day - dow;
      if (d < 0) d += 7;
      for (int i = 1; i < r.week; ++i) {
        // Week 5 stops at the last such weekday when the month has only four.
        if (d + 7 >= DaysIn(r.mon, year)) break;
        d += 7;
      }
      d += kDaysBefore[r.mon - 1];
      if (IsLeap(year) && r.mon > 2) ++d;
      s = static_cast<int64_t>(d) * kSecondsPerDay;
      break;
    }
  }
  return s + r.time - off;
}

// Applies a footer such as "EST5EDT,M3.2.0,M11.1.0" to the moment sec and fills out with the zone
// then in force. Returns false for text it cannot read, and Lookup then keeps the zone of the last
// transition.
bool TzSet(std::string_view s, int64_t last_tx, int64_t sec, ZoneInfo* out) {
  std::string std_name, dst_name;
  int std_off, dst_off;
  if (!TzName(s, &std_name) || !TzOffset(s, &std_off)) return false;
  // In these strings a positive offset lies west of Greenwich, while ZoneInfo counts east as
  // positive: "EST5" becomes -18000.
  std_off = -std_off;
  // No second name means no daylight time, so the zone holds from the last transition on without
  // end.
  if (s.empty() || s[0] == ',') {
    *out = {std_name, std_off, false, last_tx, kOmega};
    return true;
  }
  if (!TzName(s, &dst_name)) return false;
  if (s.empty() || s[0] == ',') {
    // Daylight time is one hour ahead of standard time unless the string gives its offset.
    dst_off = std_off + 3600;
  } else {
    if (!TzOffset(s, &dst_off)) return false;
    dst_off = -dst_off;
  }
  // Names without dates get these default rules: second Sunday in March to first Sunday in
  // November.
  std::string_view rules = s.empty() ? std::string_view(",M3.2.0,M11.1.0") : s;
  if (rules[0] != ',' && rules[0] != ';') return false;
  rules.remove_prefix(1);
  Rule start_rule, end_rule;
  if (!TzRule(rules, &start_rule) || rules.empty() || rules[0] != ',') return false;
  rules.remove_prefix(1);
  if (!TzRule(rules, &end_rule) || !rules.empty()) return false;

  int64_t days = FloorDiv(sec, kSecondsPerDay);
  int64_t year;
  int month, day;
  CivilFromDays(days, &year, &month, &day);
  int64_t year_start = DaysFromCivil(year, 1, 1) * kSecondsPerDay;
  int64_t ysec = sec - year_start;
  // Each change is timed with the offset it ends: daylight time starts on the standard clock and
  // stops on the daylight clock.
  int64_t start_sec = TzRuleTime(year, start_rule, std_off);
  int64_t end_sec = TzRuleTime(year, end_rule, dst_off);
  bool dst_is_dst = true, std_is_dst = false;
  // In the southern hemisphere daylight time runs over the new year, so its end comes first.
  // Swapping the times, names, offsets and flags lets the three cases below serve both: what they
  // call std is then the daylight zone.
  if (end_sec < start_sec) {
    std::swap(start_sec, end_sec);
    std::swap(std_name, dst_name);
    std::swap(std_off, dst_off);
    std::swap(std_is_dst, dst_is_dst);
  }
  if (ysec < start_sec) {
    *out = {std_name, std_off, std_is_dst, year_start, start_sec + year_start};
  } else if (ysec >= end_sec) {
    *out = {std_name, std_off, std_is_dst, end_sec + year_start, year_start + 365 * kSecondsPerDay};
  } else {
    *out = {dst_name, dst_off, dst_is_dst, start_sec + year_start, end_sec + year_start};
  }
  return true;
}

// ---- Zone files ----------------------------------------------------------------------------

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

// Big-endian, as TZif stores its numbers. The caller makes sure that four bytes are there.
uint32_t Be32(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

// Guards local_loc, which stays null until Local is first called.
std::mutex local_mu;
LocationPtr local_loc;

// An unset TZ means the system's zone file, an empty one means UTC. Otherwise TZ holds a path or a
// zone name, with an optional colon in front. When nothing can be loaded the result is UTC at
// offset 0.
LocationPtr LoadLocal() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) {
    std::string data;
    if (ReadFile("/etc/localtime", &data)) {
      auto l = Location::FromTZData("Local", data);
      if (l) return *l;
    }
  } else if (*tz != '\0') {
    std::string name = tz;
    if (name[0] == ':') name.erase(0, 1);
    if (!name.empty() && name[0] == '/') {
      std::string data;
      if (ReadFile(name, &data)) {
        // The system file keeps the name "Local" when it is given by path, the same as when TZ is
        // unset.
        auto l = Location::FromTZData(name == "/etc/localtime" ? "Local" : name, data);
        if (l) return *l;
      }
    } else if (!name.empty() && name != "UTC") {
      auto l = Location::Load(name);
      if (l) return *l;
    }
  }
  return Location::Fixed("UTC", 0);
}

}  // namespace

// Expects 1 to 12, whereas WeekdayName counts from 0 for Sunday.
const char* MonthName(int month) { return kLongMonths[(month - 1) % 12]; }
const char* WeekdayName(int wd) { return kLongDays[wd % 7]; }

LocationPtr Location::UTC() {
  // The object has no zones and no transitions, and Lookup answers "UTC" at offset 0 for that. The
  // static is built once, even when several threads arrive together.
  static const LocationPtr utc = [] {
    auto l = std::make_shared<Location>();
    l->name_ = "UTC";
    return l;
  }();
  return utc;
}

LocationPtr Location::Local() {
  std::lock_guard<std::mutex> lock(local_mu);
  // The result is kept, so a later change of TZ has no effect until ResetLocalForTesting clears
  // it.
  if (!local_loc) local_loc = LoadLocal();
  return local_loc;
}

void Location::ResetLocalForTesting() {
  std::lock_guard<std::mutex> lock(local_mu);
  local_loc = nullptr;
}

LocationPtr Location::Fixed(std::string name, int offset) {
  auto l = std::make_shared<Location>();
  l->name_ = name;
  l->zones_.push_back({std::move(name), offset, false});
  // One transition at the earliest possible time puts the single zone in force for all times.
  l->tx_.push_back({kAlpha, 0});
  return l;
}

Result<LocationPtr> Location::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return Local();
  // The name is joined to a directory below, so names that could lead out of it are refused first.
  if (name.find("..") != std::string_view::npos || name[0] == '/' || name[0] == '\\') {
    return std::unexpected(PlainError("time: invalid location name"));
  }
  std::vector<std::string> dirs;
  // A directory in ZONEINFO is searched before the system's own.
  if (const char* zi = std::getenv("ZONEINFO"); zi && *zi) dirs.emplace_back(zi);
  dirs.insert(dirs.end(), {"/usr/share/zoneinfo", "/usr/share/lib/zoneinfo", "/usr/lib/locale/TZ"});
  for (const auto& dir : dirs) {
    std::string data;
    if (!ReadFile(dir + "/" + std::string(name), &data)) continue;
    auto l = FromTZData(std::string(name), data);
    // A file that does not parse counts as not found, and the search goes on in the next
    // directory.
    if (l) return l;
  }
  return std::unexpected(PlainError("unknown time zone " + std::string(name)));
}

// Reads a TZif file: a 44-byte header, then the transition times, their zone indexes, the zone
// records, the abbreviations, the leap seconds and two sets of flags. pos moves through them in
// that order.
Result<LocationPtr> Location::FromTZData(std::string name, std::string_view d) {
  auto bad = [] { return std::unexpected(PlainError("malformed time zone information")); };
  if (d.size() < 44 || d.substr(0, 4) != "TZif") return bad();
  char version = d[4];
  auto counts = [&](size_t at, uint32_t c[6]) {
    // The six counts start 20 bytes into the header, after the magic, the version byte and
    // reserved bytes.
    for (int i = 0; i < 6; ++i) c[i] = Be32(d, at + 20 + 4 * static_cast<size_t>(i));
  };
  uint32_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  counts(0, c);
  size_t pos = 44;
  int time_size = 4;
  // From version 2 on the file holds the data twice. The first block uses 4 bytes per time, 1 per
  // index, 6 per zone record and 8 per leap second; only the second, with 8-byte times, is used.
  if (version >= '2') {
    // Skip the 32-bit block and read the 64-bit one that follows.
    size_t skip = c[3] * 4 + c[3] + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
    pos += skip;
    if (d.size() < pos + 44 || d.substr(pos, 4) != "TZif") return bad();
    counts(pos, c);
    pos += 44;
    time_size = 8;
  }
  const uint32_t leapcnt = c[2], timecnt = c[3], typecnt = c[4], charcnt = c[5];
  size_t need = timecnt * static_cast<size_t>(time_size) + timecnt + typecnt * 6 + charcnt +
                leapcnt * static_cast<size_t>(time_size + 4) + c[1] + c[0];
  // At least one zone record is required, because FirstZone can fall back to index 0.
  if (d.size() < pos + need || typecnt == 0) return bad();
  auto l = std::make_shared<Location>();
  l->name_ = std::move(name);
  std::vector<int64_t> times(timecnt);
  for (uint32_t i = 0; i < timecnt; ++i) {
    if (time_size == 8) {
      uint64_t hi = Be32(d, pos), lo = Be32(d, pos + 4);
      times[i] = static_cast<int64_t>(hi << 32 | lo);
    } else {
      // Going through int32_t keeps the sign, which times before 1970 need.
      times[i] = static_cast<int32_t>(Be32(d, pos));
    }
    pos += static_cast<size_t>(time_size);
  }
  std::vector<uint8_t> idx(timecnt);
  for (uint32_t i = 0; i < timecnt; ++i) idx[i] = static_cast<uint8_t>(d[pos++]);
  // One 6-byte record: offset east of UTC in seconds, a daylight flag, and where the abbreviation
  // starts in the shared text.
  struct RawZone {
    int32_t off;
    bool dst;
    uint8_t abbr;
  };
  std::vector<RawZone> raw(typecnt);
  for (uint32_t i = 0; i < typecnt; ++i) {
    raw[i] = {static_cast<int32_t>(Be32(d, pos)), d[pos + 4] != 0,
              static_cast<uint8_t>(d[pos + 5])};
    pos += 6;
  }
  std::string_view chars = d.substr(pos, charcnt);
  // Leap seconds and flags are not used; stepping over them brings pos to the footer.
  pos += charcnt + leapcnt * static_cast<size_t>(time_size + 4) + c[1] + c[0];
  for (const auto& z : raw) {
    std::string abbr;
    if (z.abbr < chars.size()) {
      std::string_view rest = chars.substr(z.abbr);
      // Abbreviations end at a zero byte: in "LMT", zero, "EST", zero, index 4 gives "EST".
      abbr = std::string(rest.substr(0, rest.find('\0')));
    }
    l->zones_.push_back({abbr, z.off, z.dst});
  }
  for (uint32_t i = 0; i < timecnt; ++i) {
    // Lookup indexes zones_ with this value without a check, so an index beyond the list rejects
    // the file here.
    if (idx[i] >= typecnt) return bad();
    l->tx_.push_back({times[i], idx[i]});
  }
  // A file without transitions uses its first zone for all times.
  if (l->tx_.empty()) l->tx_.push_back({kAlpha, 0});
  // The footer is one line between two newlines. It holds the rule for times after the last
  // transition and may be empty.
  if (version >= '2' && pos < d.size() && d[pos] == '\n') {
    size_t end = d.find('\n', pos + 1);
    if (end != std::string_view::npos) l->extend_ = std::string(d.substr(pos + 1, end - pos - 1));
  }
  return LocationPtr(l);
}

// Picks the zone for times before the first transition: zone 0 if no transition uses it, else,
// when the first transition enters daylight time, the nearest standard zone listed before it, else
// the first standard zone, else zone 0.
int Location::FirstZone() const {
  bool first_used = false;
  for (const auto& t : tx_) first_used = first_used || t.index == 0;
  if (!first_used) return 0;
  if (!tx_.empty() && zones_[tx_[0].index].dst) {
    for (int zi = static_cast<int>(tx_[0].index) - 1; zi >= 0; --zi) {
      if (!zones_[static_cast<size_t>(zi)].dst) return zi;
    }
  }
  for (size_t zi = 0; zi < zones_.size(); ++zi) {
    if (!zones_[zi].dst) return static_cast<int>(zi);
  }
  return 0;
}

// Returns the zone in force at sec together with the interval it covers, which MakeDate uses to
// check its guess. Needs tx_ in ascending order of time.
ZoneInfo Location::Lookup(int64_t sec) const {
  if (zones_.empty()) return {"UTC", 0, false, kAlpha, kOmega};
  if (tx_.empty() || sec < tx_[0].when) {
    const Zone& z = zones_[static_cast<size_t>(FirstZone())];
    return {z.name, z.offset, z.dst, kAlpha, tx_.empty() ? kOmega : tx_[0].when};
  }
  size_t lo = 0, hi = tx_.size();
  int64_t end = kOmega;
  // Binary search that keeps tx_[lo].when <= sec, and sec before tx_[hi] when hi is in range; end
  // follows hi and becomes the end of the interval.
  while (hi - lo > 1) {
    size_t m = lo + (hi - lo) / 2;
    if (sec < tx_[m].when) {
      end = tx_[m].when;
      hi = m;
    } else {
      lo = m;
    }
  }
  const Zone& z = zones_[tx_[lo].index];
  ZoneInfo out{z.name, z.offset, z.dst, tx_[lo].when, end};
  // Past the last transition the footer rule decides. If TzSet cannot read it, the last
  // transition's zone stays.
  if (lo == tx_.size() - 1 && !extend_.empty()) {
    ZoneInfo e;
    if (TzSet(extend_, out.start, sec, &e)) return e;
  }
  return out;
}

// Finds the offset for an abbreviation. unix_sec is a clock reading taken as if it were UTC, so
// each zone's own offset is subtracted before asking Lookup whether that name is in force then.
bool Location::LookupName(std::string_view zone, int64_t unix_sec, int* offset) const {
  for (const auto& z : zones_) {
    if (z.name == zone) {
      ZoneInfo info = Lookup(unix_sec - z.offset);
      if (info.name == z.name) {
        *offset = info.offset;
        return true;
      }
    }
  }
  // No zone of that name is in force at that time, so the first one that bears the name gives the
  // offset.
  for (const auto& z : zones_) {
    if (z.name == zone) {
      *offset = z.offset;
      return true;
    }
  }
  return false;
}

// ---- GoTime --------------------------------------------------------------------------------

namespace {
int64_t MonoNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// Set during start-up; Now measures its monotonic readings from here.
const int64_t kProcessStart = MonoNow();
}  // namespace

GoTime GoTime::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  GoTime t;
  t.sec = FloorDiv(ns, 1000000000);
  t.nsec = static_cast<int32_t>(ns - t.sec * 1000000000);
  t.loc = Location::Local();
  t.has_mono = true;
  // The added 1 keeps the reading above zero even when no time has passed since kProcessStart.
  t.mono = MonoNow() - kProcessStart + 1;
  return t;
}

GoTime GoTime::Unix(int64_t sec, int64_t nsec) {
  // Moves whole seconds out of nsec so that it ends in 0 to 999999999: nsec -1 becomes 999999999
  // with one second less.
  if (nsec < 0 || nsec >= 1000000000) {
    int64_t n = FloorDiv(nsec, 1000000000);
    sec += n;
    nsec -= n * 1000000000;
  }
  GoTime t;
  t.sec = sec;
  t.nsec = static_cast<int32_t>(nsec);
  t.loc = Location::Local();
  return t;
}

// The instant stays the same; only the zone used for calendar fields changes.
GoTime GoTime::In(LocationPtr l) const {
  GoTime t = *this;
  t.loc = std::move(l);
  return t;
}

GoTime GoTime::Add(int64_t d) const {
  GoTime t = *this;
  int64_t dsec = d / 1000000000;
  // The remainder has the sign of d, so the sum lies between -999999999 and 1999999998 and a
  // single carry is enough.
  int64_t nsec = static_cast<int64_t>(t.nsec) + d % 1000000000;
  if (nsec >= 1000000000) {
    ++dsec;
    nsec -= 1000000000;
  } else if (nsec < 0) {
    --dsec;
    nsec += 1000000000;
  }
  // Unsigned addition wraps on overflow, where signed addition would be undefined.
  t.sec = static_cast<int64_t>(static_cast<uint64_t>(t.sec) + static_cast<uint64_t>(dsec));
  t.nsec = static_cast<int32_t>(nsec);
  // The monotonic reading moves along, so that Sub gives the same difference by either clock.
  if (t.has_mono) t.mono += d;
  return t;
}

int64_t GoTime::Sub(const GoTime& u) const {
  // With two monotonic readings the result does not depend on changes to the system clock.
  if (has_mono && u.has_mono) return mono - u.mono;
  // Seconds times 1000000000 can exceed 64 bits, so the difference is taken in 128 bits and then
  // limited to the int64 range.
  __int128 d = (static_cast<__int128>(sec) - u.sec) * 1000000000 + (nsec - u.nsec);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Splits the instant into calendar fields in its zone, or in UTC when loc is null. Second -1 in
// UTC gives day -1 and 86399 seconds: 1969-12-31 23:59:59.
GoTime::Civil GoTime::ToCivil() const {
  Civil c;
  ZoneInfo z = loc ? loc->Lookup(sec) : ZoneInfo{"UTC", 0, false, 0, 0};
  c.zone = z.name;
  c.offset = z.offset;
  int64_t local =
      static_cast<int64_t>(static_cast<uint64_t>(sec) + static_cast<uint64_t>(z.offset));
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t secs = local - days * kSecondsPerDay;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  // The day of the year counts from 1, and the leap day is added from March on.
  c.yday = kDaysBefore[c.month - 1] + c.day + (IsLeap(c.year) && c.month > 2 ? 1 : 0);
  c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);
  return c;
}

namespace {

// The order matters: IsTZStd and IsISO test ranges, so the numeric zone kinds must stay together,
// with the ISO ones first.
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
  // prefix and suffix are views into the layout, which must outlive the chunk.
  std::string_view prefix;
  Std std = kNone;
  std::string_view suffix;
  int frac_digits = 0;
  char frac_sep = '.';
};

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// The next element of a layout, with the literal text before it.
Chunk NextChunk(std::string_view layout) {
  auto make = [&](size_t i, Std std, size_t len) {
    return Chunk{layout.substr(0, i), std, layout.substr(i + len)};
  };
  // substr stops at the end of the layout, so a word that would run past it just compares unequal.
  auto has = [&](size_t i, std::string_view w) { return layout.substr(i, w.size()) == w; };
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (has(i, "Jan")) {
          if (has(i, "January")) return make(i, kLongMonth, 7);
          // A lower-case letter after the short name makes it ordinary text, as in "Janet".
          if (!StartsWithLower(layout.substr(i + 3))) return make(i, kMonth, 3);
        }
        break;
      case 'M':
        if (has(i, "Mon")) {
          if (has(i, "Monday")) return make(i, kLongWeekDay, 6);
          if (!StartsWithLower(layout.substr(i + 3))) return make(i, kWeekDay, 3);
        }
        if (has(i, "MST")) return make(i, kTZ, 3);
        break;
      case '0':
        // The second digit picks the element from the table: "01" month, "02" day, "03" 12-hour
        // clock, "04" minute, "05" second, "06" year.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static const Std k0x[] = {kZeroMonth,  kZeroDay,    kZeroHour12,
                                    kZeroMinute, kZeroSecond, kYear};
          return make(i, k0x[layout[i + 1] - '1'], 2);
        }
        if (has(i, "002")) return make(i, kZeroYearDay, 3);
        break;
      case '1':
        // "15" is the 24-hour clock; a 1 before anything else is the month.
        if (i + 1 < layout.size() && layout[i + 1] == '5') return make(i, kHour, 2);
        return make(i, kNumMonth, 1);
      case '2':
        if (has(i, "2006")) return make(i, kLongYear, 4);
        return make(i, kDay, 1);
      case '_':
        if (i + 1 < layout.size() && layout[i + 1] == '2') {
          // In "_2006" the underscore is literal text and the year is the element; otherwise "_2"
          // would take the year's first digit.
          if (has(i + 1, "2006"))
            return Chunk{layout.substr(0, i + 1), kLongYear, layout.substr(i + 5)};
          return make(i, kUnderDay, 2);
        }
        if (has(i, "__2")) return make(i, kUnderYearDay, 3);
        break;
      case '3':
        return make(i, kHour12, 1);
      case '4':
        return make(i, kMinute, 1);
      case '5':
        return make(i, kSecond, 1);
      case 'P':
        if (has(i, "PM")) return make(i, kPM, 2);
        break;
      case 'p':
        if (has(i, "pm")) return make(i, kpm, 2);
        break;
      case '-':
        // Longer forms come before the shorter ones they begin with, since "-07" would match all
        // of them.
        if (has(i, "-070000")) return make(i, kNumSecondsTz, 7);
        if (has(i, "-07:00:00")) return make(i, kNumColonSecondsTZ, 9);
        if (has(i, "-0700")) return make(i, kNumTZ, 5);
        if (has(i, "-07:00")) return make(i, kNumColonTZ, 6);
        if (has(i, "-07")) return make(i, kNumShortTZ, 3);
        break;
      case 'Z':
        if (has(i, "Z070000")) return make(i, kISO8601SecondsTZ, 7);
        if (has(i, "Z07:00:00")) return make(i, kISO8601ColonSecondsTZ, 9);
        if (has(i, "Z0700")) return make(i, kISO8601TZ, 5);
        if (has(i, "Z07:00")) return make(i, kISO8601ColonTZ, 6);
        if (has(i, "Z07")) return make(i, kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // A run of 0s or 9s is a fraction only if no other digit follows. In "04.05" the dot is
          // literal and "05" is the seconds.
          if (!IsDigitAt(layout, j)) {
            Chunk c{layout.substr(0, i), ch == '0' ? kFracSecond0 : kFracSecond9, layout.substr(j)};
            c.frac_digits = static_cast<int>(j - (i + 1));
            c.frac_sep = layout[i];
            return c;
          }
        }
        break;
    }
  }
  return Chunk{layout, kNone, {}};
}

// Pads with zeros to width, not counting the minus sign: -5 at width 4 gives "-0005". The unsigned
// negation also copes with the smallest int64.
void AppendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b.push_back('-');
    u = static_cast<uint64_t>(0) - u;
  }
  std::string digits = std::to_string(u);
  for (int w = static_cast<int>(digits.size()); w < width; ++w) b.push_back('0');
  b += digits;
}

bool IsTZStd(Std s) { return s >= kISO8601TZ && s <= kNumColonSecondsTZ; }
bool IsISO(Std s) { return s >= kISO8601TZ && s <= kISO8601ColonSecondsTZ; }

}  // namespace

// Works through the layout one element at a time, copying the text between elements. The calendar
// fields are computed once and serve all elements.
std::string GoTime::Format(std::string_view layout) const {
  Civil c = ToCivil();
  std::string b;
  while (!layout.empty()) {
    Chunk ch = NextChunk(layout);
    b.append(ch.prefix);
    if (ch.std == kNone) break;
    layout = ch.suffix;
    // Midnight and noon show as 12, and 13 as 1.
    int hr12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    switch (ch.std) {
      case kYear: {
        // Drops the sign, so the two digits never carry a minus.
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
        if (!c.zone.empty()) {
          b += c.zone;
          break;
        }
        // A zone without a name is written as a numeric offset: 19800 seconds give "+0530".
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
        // nsec has at most nine digits, and padding on the left gives each one its decimal place.
        digits.insert(0, 9 - digits.size(), '0');
        int n = std::min(ch.frac_digits, 9);
        // The 9 form drops trailing zeros, and with them the separator if nothing is left. For
        // 120000000 ns, ".000" gives ".120" and ".999" gives ".12".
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
          // The Z kinds write "Z" at offset 0, while the others write it in digits, such as
          // "+0000".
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
          if (s == kISO8601ColonTZ || s == kNumColonTZ || s == kISO8601ColonSecondsTZ ||
              s == kNumColonSecondsTZ) {
            b.push_back(':');
          }
          // The hour is already written; the short kinds stop here. For -18000, "-07:00" gives
          // "-05:00" and "-07" gives "-05".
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

std::string GoTime::String() const {
  // The 9s leave out the fraction when nsec is 0.
  std::string s = Format("2006-01-02 15:04:05.999999999 -0700 MST");
  // Adds the monotonic reading in seconds: 1500000000 ns gives " m=+1.500000000".
  if (has_mono) {
    uint64_t m2 = static_cast<uint64_t>(mono);
    char sign = '+';
    if (mono < 0) {
      sign = '-';
      m2 = static_cast<uint64_t>(0) - m2;
    }
    uint64_t m1 = m2 / 1000000000;
    m2 %= 1000000000;
    // Splits off billions of seconds; when there are any, the lower part is padded to nine digits
    // so the pieces join up.
    uint64_t m0 = m1 / 1000000000;
    m1 %= 1000000000;
    std::string buf = " m=";
    buf.push_back(sign);
    int wid = 0;
    if (m0 != 0) {
      AppendInt(buf, static_cast<int64_t>(m0), 0);
      wid = 9;
    }
    AppendInt(buf, static_cast<int64_t>(m1), wid);
    buf.push_back('.');
    AppendInt(buf, static_cast<int64_t>(m2), 9);
    s += buf;
  }
  return s;
}

// Fields may lie outside their usual range and are carried over: month 14 is February of the next
// year, and February 30, 2024 is March 1.
GoTime MakeDate(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec,
                int64_t nsec, const LocationPtr& loc) {
  // Brings lo into 0 to base - 1 and moves the excess to hi: with base 12, lo = -1 becomes 11 and
  // hi drops by one.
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
  // The carries run from the smallest unit up, so that each step sees what the one before added.
  norm(sec, nsec, 1000000000);
  norm(min, sec, 60);
  norm(hour, min, 60);
  norm(day, hour, 24);
  // Surplus days need no step of their own, as they are added to the first of the month as a plain
  // count.
  int64_t days = DaysFromCivil(year, m + 1, 1) + day - 1;
  int64_t unix = days * kSecondsPerDay + hour * 3600 + min * 60 + sec;
  // The offset depends on the instant, which is not known yet, so the clock reading is first
  // looked up as if it were UTC. If that zone's offset is 0, the reading is the answer.
  ZoneInfo z = loc ? loc->Lookup(unix) : ZoneInfo{"UTC", 0, false, kAlpha, kOmega};
  if (z.offset != 0) {
    int64_t utc = unix - z.offset;
    // The guess can fall on the wrong side of a change. For 03:30 in New York on 2024-03-10 it
    // finds -18000 and so 08:30 UTC, after the change at 07:00 UTC; the second lookup gives -14400
    // and 07:30 UTC.
    if (utc < z.start || utc >= z.end) z = loc->Lookup(utc);
    unix -= z.offset;
  }
  GoTime t;
  t.sec = unix;
  t.nsec = static_cast<int32_t>(nsec);
  t.loc = loc;
  return t;
}

namespace {

const char kLowerHex[] = "0123456789abcdef";

// The time package's quote: ASCII as is (with \" and \\), other bytes as \x escapes.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Control characters are escaped too: a newline becomes \x0a.
    if (c >= 0x80 || c < ' ') {
      size_t width = 1;
      if (c >= 0x80) {
        // One UTF-8 sequence (or one bad byte).
        size_t n = 1;
        if ((c & 0xE0) == 0xC0)
          n = 2;
        else if ((c & 0xF0) == 0xE0)
          n = 3;
        else if ((c & 0xF8) == 0xF0)
          n = 4;
        bool ok = i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k)
          ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        width = ok ? n : 1;
      }
      for (size_t j = 0; j < width; ++j) {
        unsigned char b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out.push_back(kLowerHex[b >> 4]);
        out.push_back(kLowerHex[b & 15]);
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out.push_back('"');
  return out;
}

struct ParseFail {
  std::string value_elem;
  std::string layout_elem;
  std::string message;  // non-empty: the whole tail of the text
};

// Compares without regard to the case of ASCII letters. b must be at least as long as a.
bool Match(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char c1 = static_cast<unsigned char>(a[i]);
    unsigned char c2 = static_cast<unsigned char>(b[i]);
    if (c1 != c2) {
      c1 |= 'a' - 'A';
      c2 |= 'a' - 'A';
      // Setting the case bit also makes pairs such as @ and the backquote equal, so only letters
      // may match this way.
      if (c1 != c2 || c1 < 'a' || c1 > 'z') return false;
    }
  }
  return true;
}

// Gives the zero-based index and removes the name from value; on failure value stays as it was.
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

// Reads one or two digits, or exactly two when fixed is set: "7:" gives 7 without fixed and fails
// with it.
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

// Reads up to three digits; fixed demands all three.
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

// Matches the layout's literal text against value and removes it. A run of spaces matches a run of
// any length, or the end of value. On failure value stays at the mismatch, which the error message
// then quotes.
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

// leadingInt: digits with overflow detection.
bool LeadingInt(std::string_view s, uint64_t* x, std::string_view* rem) {
  // The limit is 2^63 itself, one more than int64 holds, so that ParseDuration can read the size
  // of the smallest duration. Without digits the result is 0 and rem is all of s, which callers
  // compare to notice it.
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (v > (uint64_t{1} << 63) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > (uint64_t{1} << 63)) return false;
  }
  *x = v;
  *rem = s.substr(i);
  return true;
}

// Accepts an optional sign and then nothing but digits. An empty text or a lone sign gives 0.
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

// Returns the length of a sign and an hour up to 23, or 0 if there is none: "+3" gives 2, "+24"
// gives 0.
size_t ParseSignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  uint64_t x;
  std::string_view rem;
  if (!LeadingInt(value.substr(1), &x, &rem) || rem.size() == value.size() - 1) return 0;
  if (x > 23) return 0;
  return value.size() - rem.size();
}

// Finds how long a zone abbreviation at the start of value is, judging by its shape and not by a
// list of zones.
bool ParseTimeZone(std::string_view value, size_t* len) {
  if (value.size() < 3) return false;
  // These two contain lower-case letters, so the count of capitals below would miss them.
  if (value.size() >= 4 && (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST")) {
    *len = 4;
    return true;
  }
  if (value.substr(0, 3) == "GMT") {
    *len = value.size() == 3 ? 3 : 3 + ParseSignedOffset(value.substr(3));
    return true;
  }
  if (value[0] == '+' || value[0] == '-') {
    *len = ParseSignedOffset(value);
    return *len > 0;
  }
  size_t upper = 0;
  // Counts up to six capitals, so that a run of six or more reaches the default case and is
  // refused. Three are accepted as they are; four or five must end in T, except WITA.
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
  // Digits after the ninth are dropped, since they are below a nanosecond.
  if (nbytes > 10) {
    value = value.substr(0, 10);
    nbytes = 10;
  }
  if (!Atoi(value.substr(1, nbytes - 1), ns)) return false;
  // Atoi accepts a sign, so a field such as ".-12" gets here. The result is true with range_err
  // set, so that the caller reports the range and not a syntax error.
  if (*ns < 0) {
    *range_err = "fractional second";
    return true;
  }
  // Scales to nanoseconds: ".25" has nbytes 3, and 25 times 10^7 is 250000000.
  for (size_t i = 0; i < 10 - nbytes; ++i) *ns *= 10;
  return true;
}

}  // namespace

// Walks layout and value side by side, first storing fields and only then combining them, because
// elements may come in any order. A null loc means UTC.
Result<GoTime> ParseTime(std::string_view layout_in, std::string_view value_in,
                         const LocationPtr& loc) {
  std::string_view layout = layout_in;
  std::string_view value = value_in;
  auto fail = [&](std::string_view value_elem, std::string_view layout_elem,
                  const std::string& message) -> Result<GoTime> {
    // A message replaces the "cannot parse" part for errors that concern the value as a whole or a
    // field's range.
    if (!message.empty()) {
      return std::unexpected(PlainError("parsing time " + TimeQuote(value_in) + message));
    }
    return std::unexpected(PlainError("parsing time " + TimeQuote(value_in) + " as " +
                                      TimeQuote(layout_in) + ": cannot parse " +
                                      TimeQuote(value_elem) + " as " + TimeQuote(layout_elem)));
  };
  bool am_set = false, pm_set = false;
  int64_t year = 0;
  // -1 marks month, day and day of the year as not given; the time of day defaults to midnight.
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0;
  int64_t nsec = 0;
  LocationPtr z;
  int zone_offset = -1;
  // A flag of its own is needed because -1 is also a possible offset, as in "-00:00:01".
  bool zone_offset_set = false;
  std::string zone_name;

  while (true) {
    Chunk ch = NextChunk(layout);
    // The element as written in the layout, for the error message.
    std::string_view stdstr =
        layout.substr(ch.prefix.size(), layout.size() - ch.prefix.size() - ch.suffix.size());
    if (!Skip(value, ch.prefix)) return fail(value, ch.prefix, "");
    if (ch.std == kNone) {
      // The layout is used up, so anything left in value is an error.
      if (!value.empty()) {
        return fail({}, {}, ": extra text: " + TimeQuote(value));
      }
      break;
    }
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
        // 69 to 99 mean 1969 to 1999, and 0 to 68 mean 2000 to 2068.
        year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case kLongYear:
        // Takes exactly four characters, and the first must be a digit, so a signed year fails.
        if (value.size() < 4 || !IsDigitAt(value, 0)) {
          ok = false;
          break;
        }
        ok = Atoi(value.substr(0, 4), &year);
        value.remove_prefix(4);
        break;
      case kMonth:
        ok = LookupName(kShortMonths, 12, value, &month);
        // The table counts from 0, months from 1.
        ++month;
        break;
      case kLongMonth:
        ok = LookupName(kLongMonths, 12, value, &month);
        ++month;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, ch.std == kZeroMonth, &month);
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      // The weekday must be a valid name, but it is not compared with the date.
      case kWeekDay: {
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
        // Only the form is checked here. The allowed range depends on month and year, which may
        // come later in the layout.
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
        // A fraction after the seconds is accepted even if the layout has none: "15:04:05" reads
        // "10:20:30.25". If a fraction element follows directly, it is left for that element.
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
        // Only noted here, as the hour may still follow; the hour is adjusted after the loop. The
        // case must agree with the layout.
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
        // "UTC" settles the zone at once, and z takes precedence over any offset or abbreviation
        // at the end.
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
        zone_name = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        // The 0 form needs the separator and exactly as many places as the layout shows.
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
        // The 9 form is optional: without a fraction nothing is consumed and the parse goes on.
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
        // For these kinds a Z in place of digits means UTC.
        if ((s == kISO8601TZ || s == kISO8601ShortTZ || s == kISO8601ColonTZ) && !value.empty() &&
            value[0] == 'Z') {
          value.remove_prefix(1);
          z = Location::UTC();
          break;
        }
        std::string_view sign, hh, mm, ss;
        // Each form cuts sign, hours, minutes and seconds from fixed places and fills parts it
        // lacks with "00". "+05:30" gives (5 * 60 + 30) * 60 = 19800.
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
    // A range error is reported before a failed read, since it says more.
    if (!range_err.empty()) return fail(value, stdstr, ": " + range_err + " out of range");
    // Each element leaves `value` where Go's parser leaves it when it fails.
    if (!ok) return fail(value, stdstr, "");
  }
  // 12 PM stays 12, and 12 AM becomes 0.
  if (pm_set && hour < 12) {
    hour += 12;
  } else if (am_set && hour == 12) {
    hour = 0;
  }
  if (yday >= 0) {
    int d = 0, m = 0;
    // The table below is for common years, so day 60 of a leap year is set to February 29 by hand
    // and later days move down by one.
    if (IsLeap(year)) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    if (yday < 1 || yday > 365) return fail({}, {}, ": day-of-year out of range");
    if (m == 0) {
      // The division finds the month or the one before it, and the table corrects that. Day 91
      // gives 90 / 31 + 1 = 3; 90 days precede April, so it is April 1.
      m = (yday - 1) / 31 + 1;
      if (kDaysBefore[m] < yday) ++m;
      d = yday - kDaysBefore[m - 1];
    }
    // A month or day given alongside the day of the year must agree with it.
    if (month >= 0 && month != m) return fail({}, {}, ": day-of-year does not match month");
    month = m;
    if (day >= 0 && day != d) return fail({}, {}, ": day-of-year does not match day");
    day = d;
  } else {
    // A date that is not in the layout becomes January 1, and a missing year stays 0.
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  if (day < 1 || day > DaysIn(month, year)) return fail({}, {}, ": day out of range");

  if (z) return MakeDate(year, month, day, hour, min, sec, nsec, z);
  LocationPtr local = loc ? loc : Location::UTC();
  if (zone_offset_set) {
    GoTime t = MakeDate(year, month, day, hour, min, sec, nsec, Location::UTC());
    // The clock reading was taken as UTC, so subtracting the offset gives the true instant.
    t.sec -= zone_offset;
    ZoneInfo info = local->Lookup(t.sec);
    // If the local zone has the same offset at that instant, and the same name where one was read,
    // the result uses it and so keeps its daylight rules. Otherwise it gets a fixed zone, which
    // may have no name.
    if (info.offset == zone_offset && (zone_name.empty() || info.name == zone_name)) {
      t.loc = local;
      return t;
    }
    t.loc = Location::Fixed(zone_name, zone_offset);
    return t;
  }
  if (!zone_name.empty()) {
    GoTime t = MakeDate(year, month, day, hour, min, sec, nsec, Location::UTC());
    int offset = 0;
    // With only an abbreviation, the local zone is asked for an offset of that name at that time.
    if (local->LookupName(zone_name, t.sec, &offset)) {
      t.sec -= offset;
      t.loc = local;
      return t;
    }
    // An abbreviation the local zone does not know gets a fixed zone of that name at offset 0,
    // except that "GMT+3" gets 3 * 3600 = 10800.
    if (zone_name.size() > 3 && zone_name.substr(0, 3) == "GMT") {
      int64_t h = 0;
      Atoi(std::string_view(zone_name).substr(3), &h);
      offset = static_cast<int>(h * 3600);
    }
    t.loc = Location::Fixed(zone_name, offset);
    return t;
  }
  // No zone in the text: the clock reading is taken in loc.
  return MakeDate(year, month, day, hour, min, sec, nsec, local);
}

// Adds up number and unit pairs such as "1h30m" in nanoseconds. The sum is kept unsigned and may
// reach 2^63, which only a negative duration can use.
Result<int64_t> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  auto invalid = [&] {
    return std::unexpected(PlainError("time: invalid duration " + TimeQuote(orig)));
  };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that needs no unit; it may have a sign.
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    std::string_view rem;
    if (!LeadingInt(s, &v, &rem)) return invalid();
    s = rem;
    // Comparing lengths shows whether there were digits before the point, and post does the same
    // after it. One side may be empty, as in ".5s" or "1.s", but not both.
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl2 = s.size();
      bool overflow = false;
      size_t i = 0;
      for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') break;
        // Fraction digits beyond what f can hold are skipped, not treated as an error.
        if (overflow) continue;
        if (f > (std::numeric_limits<uint64_t>::max() >> 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(c - '0');
        if (y > (uint64_t{1} << 63)) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      s.remove_prefix(i);
      post = pl2 != s.size();
    }
    if (!pre && !post) return invalid();
    size_t i = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      // The unit runs up to the next digit or point, which is how "1h30m" splits.
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) {
      return std::unexpected(PlainError("time: missing unit in duration " + TimeQuote(orig)));
    }
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    // Microseconds may be written with u, the micro sign or the Greek letter mu.
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\u00b5s" || u == "\u03bcs")
      unit = 1000;
    else if (u == "ms")
      unit = 1000000;
    else if (u == "s")
      unit = 1000000000;
    else if (u == "m")
      unit = 60ull * 1000000000;
    else if (u == "h")
      unit = 3600ull * 1000000000;
    else {
      return std::unexpected(
          PlainError("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig)));
    }
    // Dividing the limit first shows an overflow before the multiplication can wrap.
    if (v > (uint64_t{1} << 63) / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale 10, so 5 * (1000000000 / 10) = 500000000 is added to the
      // whole second.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (uint64_t{1} << 63)) return invalid();
    }
    d += v;
    if (d > (uint64_t{1} << 63)) return invalid();
  }
  // Negating as unsigned lets 2^63 become the smallest int64.
  if (neg) return static_cast<int64_t>(static_cast<uint64_t>(0) - d);
  if (d > (uint64_t{1} << 63) - 1) return invalid();
  return static_cast<int64_t>(d);
}

std::string DurationString(int64_t ns) {
  return base::FormatGoDuration(std::chrono::nanoseconds(ns));
}

// Rounds to the nearest multiple of m, with halves away from zero: with m = 1000, 1500 gives 2000
// and -1500 gives -2000. An m of zero or less leaves d as it is.
int64_t DurationRound(int64_t d, int64_t m) {
  if (m <= 0) return d;
  int64_t r = d % m;
  auto less_than_half = [](int64_t x, int64_t y) {
    // Doubling as unsigned cannot overflow, since both values are below 2^63.
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  if (d < 0) {
    r = -r;
    if (less_than_half(r, m)) return d + r;
    int64_t d1 = d - m + r;
    if (d1 < d) return d1;
    return std::numeric_limits<int64_t>::min();
  }
  if (less_than_half(r, m)) return d - r;
  // The unsigned sum may wrap to a negative value; the test that follows notices this and returns
  // the largest int64.
  int64_t d1 = static_cast<int64_t>(static_cast<uint64_t>(d) + static_cast<uint64_t>(m - r));
  if (d1 > d) return d1;
  return std::numeric_limits<int64_t>::max();
}

}  // namespace zarn::tmpl::funcs
