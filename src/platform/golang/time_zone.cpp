/*
 * Builds time zone locations and answers which zone name and offset apply at an instant. Load and
 * the local loader find a zone file and hand its bytes to FromTZData, which fills the zone and
 * transition tables and keeps the POSIX rule from the footer. Lookup searches the transitions and,
 * past the last one, has TzSet work the rule out for the year in question. The local location is
 * cached behind a mutex until it is reset.
 */
#include "platform/golang/time_zone.h"

#include <cstdlib>
#include <mutex>

#include "base/file.h"
#include "platform/golang/time_calendar.h"

namespace zarn::golang {
namespace {

// ---- POSIX TZ rules (the footer of TZif files) ---------------------------------------------

struct Rule {
  enum Kind { kJulian, kDOY, kMonthWeekDay } kind = kJulian;
  // Its meaning depends on kind: 1 to 365 for kJulian, 0 to 365 for kDOY, and a weekday from 0
  // (Sunday) to 6 for kMonthWeekDay.
  int day = 0;
  // 1 to 5, where 5 means the last such weekday in the month.
  int week = 0;
  int mon = 0;
  int time = 0;  // seconds after midnight
};

// Cuts a zone name off the front of s. A plain name runs to the first digit, comma or sign and
// needs three characters: "CET-1" gives "CET" and leaves "-1". A name in angle brackets may hold
// digits and signs, so "<-03>3" gives "-03" and leaves "3".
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
    // Stopping as soon as n passes max also keeps a long run of digits from overflowing int.
    if (n > max) return false;
  }
  if (i == 0 || n < min) return false;
  s.remove_prefix(i);
  *out = n;
  return true;
}

// Reads hours with optional minutes and seconds and keeps the sign as written: "-3:30" gives
// -12600. TzSet flips it for zone offsets.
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

// Returns the moment of the change in seconds from the start of the year in UTC. The rule's time
// is read on the local clock before the change, so off must be the offset in force until then:
// standard for the start rule, daylight for the end rule.
int64_t TzRuleTime(int64_t year, const Rule& r, int off) {
  int64_t s = 0;
  switch (r.kind) {
    case Rule::kJulian:
      s = static_cast<int64_t>(r.day - 1) * kSecondsPerDay;
      // Julian days do not count February 29, so day 60 is March 1 in both kinds of year and needs
      // a day added in a leap year.
      if (IsLeap(year) && r.day >= 60) s += kSecondsPerDay;
      break;
    case Rule::kDOY:
      s = static_cast<int64_t>(r.day) * kSecondsPerDay;
      break;
    case Rule::kMonthWeekDay: {
      // Weekday of the first day of the month.
      int64_t first = DaysFromCivil(year, r.mon, 1);
      // Day 0, 1970-01-01, was a Thursday, hence the 4; adding 7 keeps the result non-negative for
      // earlier dates.
      int dow = static_cast<int>(((first % 7) + 7 + 4) % 7);
      int d = r.day - dow;
      // d is a zero-based day of the month. For M3.2.0 in 2024, March 1 is a Friday (5), so d goes
      // from -5 to 2, and week 2 makes it 9, March 10. Adding 59 days and the leap day gives 69
      // whole days since January 1.
      if (d < 0) d += 7;
      for (int i = 1; i < r.week; ++i) {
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

bool TzSet(std::string_view s, int64_t last_tx, int64_t sec, ZoneInfo* out) {
  std::string std_name, dst_name;
  int std_off, dst_off;
  if (!TzName(s, &std_name) || !TzOffset(s, &std_off)) return false;
  // POSIX counts offsets west of UTC as positive, so "EST5" becomes -18000 here.
  std_off = -std_off;
  if (s.empty() || s[0] == ',') {
    *out = {std_name, std_off, false, last_tx, kOmega};
    return true;
  }
  if (!TzName(s, &dst_name)) return false;
  if (s.empty() || s[0] == ',') {
    dst_off = std_off + 3600;
  } else {
    if (!TzOffset(s, &dst_off)) return false;
    dst_off = -dst_off;
  }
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
  int64_t start_sec = TzRuleTime(year, start_rule, std_off);
  int64_t end_sec = TzRuleTime(year, end_rule, dst_off);
  bool dst_is_dst = true, std_is_dst = false;
  // In southern zones daylight time runs over New Year, so the end falls first. After the swap the
  // std variables describe the zone outside the two changes and the dst ones the zone between
  // them, which the branches below rely on.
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

// Go's time package reads zone files up to 10 MiB.
constexpr size_t kMaxZoneFileBytes = 10 * base::kMiB;

bool ReadFile(const std::string& path, std::string* out) {
  auto data = base::ReadFile(path, kMaxZoneFileBytes);
  if (!data) return false;
  *out = std::move(*data);
  return true;
}

// Reads a big-endian number; the unsigned char casts keep bytes from 0x80 up from being
// sign-extended. at + 3 must lie inside d.
uint32_t Be32(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

std::mutex local_mu;
LocationPtr local_loc;

// An unset TZ means /etc/localtime, while an empty one means UTC. Otherwise a leading colon is
// dropped, and the rest is a file path if it starts with a slash, or else a zone name. When
// loading fails the result is UTC.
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

LocationPtr Location::UTC() {
  static const LocationPtr utc = [] {
    // The zone tables stay empty; Lookup answers UTC with offset 0 for such a location.
    auto l = std::make_shared<Location>();
    l->name_ = "UTC";
    return l;
  }();
  return utc;
}

LocationPtr Location::Local() {
  std::lock_guard<std::mutex> lock(local_mu);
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
  // Gives Lookup a transition to find, so the one zone applies from kAlpha on.
  l->tx_.push_back({kAlpha, 0});
  return l;
}

Result<LocationPtr> Location::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return Local();
  // The name is joined to a directory path, so parent steps and absolute paths are refused to keep
  // the search under the zone directories.
  if (name.find("..") != std::string_view::npos || name[0] == '/' || name[0] == '\\') {
    return std::unexpected(PlainError("time: invalid location name"));
  }
  std::vector<std::string> dirs;
  // ZONEINFO goes first so that it takes precedence over the system directories. A file that
  // cannot be read or parsed moves the search on to the next one.
  if (const char* zi = std::getenv("ZONEINFO"); zi && *zi) dirs.emplace_back(zi);
  dirs.insert(dirs.end(), {"/usr/share/zoneinfo", "/usr/share/lib/zoneinfo", "/usr/lib/locale/TZ"});
  for (const auto& dir : dirs) {
    std::string data;
    if (!ReadFile(dir + "/" + std::string(name), &data)) continue;
    auto l = FromTZData(std::string(name), data);
    if (l) return l;
  }
  return std::unexpected(PlainError("unknown time zone " + std::string(name)));
}

Result<LocationPtr> Location::FromTZData(std::string name, std::string_view d) {
  auto bad = [] { return std::unexpected(PlainError("malformed time zone information")); };
  if (d.size() < 44 || d.substr(0, 4) != "TZif") return bad();
  char version = d[4];
  auto counts = [&](size_t at, uint32_t c[6]) {
    for (int i = 0; i < 6; ++i) c[i] = Be32(d, at + 20 + 4 * static_cast<size_t>(i));
  };
  uint32_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  counts(0, c);
  size_t pos = 44;
  int time_size = 4;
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
  if (d.size() < pos + need || typecnt == 0) return bad();
  auto l = std::make_shared<Location>();
  l->name_ = std::move(name);
  std::vector<int64_t> times(timecnt);
  for (uint32_t i = 0; i < timecnt; ++i) {
    if (time_size == 8) {
      uint64_t hi = Be32(d, pos), lo = Be32(d, pos + 4);
      times[i] = static_cast<int64_t>(hi << 32 | lo);
    } else {
      // Going through int32_t sign-extends times before 1970.
      times[i] = static_cast<int32_t>(Be32(d, pos));
    }
    pos += static_cast<size_t>(time_size);
  }
  std::vector<uint8_t> idx(timecnt);
  for (uint32_t i = 0; i < timecnt; ++i) idx[i] = static_cast<uint8_t>(d[pos++]);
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
  pos += charcnt + leapcnt * static_cast<size_t>(time_size + 4) + c[1] + c[0];
  for (const auto& z : raw) {
    std::string abbr;
    // Names end in a NUL and are found by byte position: in "LMT\0EST\0" position 4 gives "EST". A
    // position past the table leaves the name empty.
    if (z.abbr < chars.size()) {
      std::string_view rest = chars.substr(z.abbr);
      abbr = std::string(rest.substr(0, rest.find('\0')));
    }
    l->zones_.push_back({abbr, z.off, z.dst});
  }
  for (uint32_t i = 0; i < timecnt; ++i) {
    // Lookup indexes zones_ with this value unchecked, so an index with no zone must be refused
    // here.
    if (idx[i] >= typecnt) return bad();
    l->tx_.push_back({times[i], idx[i]});
  }
  // Without transitions zone 0 applies, and this single entry also lets Lookup get as far as the
  // footer rule.
  if (l->tx_.empty()) l->tx_.push_back({kAlpha, 0});
  // From version 2 on, the rule sits between two newlines after the data. It is kept as text and
  // parsed at lookup time.
  if (version >= '2' && pos < d.size() && d[pos] == '\n') {
    size_t end = d.find('\n', pos + 1);
    if (end != std::string_view::npos) l->extend_ = std::string(d.substr(pos + 1, end - pos - 1));
  }
  return LocationPtr(l);
}

// Chooses the zone for instants before the first transition. Zone 0 is taken if no transition uses
// it. Otherwise, if the first transition enters daylight time, it is the nearest standard zone
// listed before that one; failing that, the first standard zone, or zone 0 if there is none.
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

ZoneInfo Location::Lookup(int64_t sec) const {
  if (zones_.empty()) return {"UTC", 0, false, kAlpha, kOmega};
  if (tx_.empty() || sec < tx_[0].when) {
    const Zone& z = zones_[static_cast<size_t>(FirstZone())];
    return {z.name, z.offset, z.dst, kAlpha, tx_.empty() ? kOmega : tx_[0].when};
  }
  size_t lo = 0, hi = tx_.size();
  int64_t end = kOmega;
  // Throughout the loop tx_[lo].when <= sec < end. With transitions at 0, 100 and 200 and sec 150,
  // it stops at lo = 1 with the span 100 to 200.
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
  // The table says nothing about changes after its last entry, so the footer rule takes over
  // there. If it does not parse, the last transition's zone stands.
  if (lo == tx_.size() - 1 && !extend_.empty()) {
    ZoneInfo e;
    if (TzSet(extend_, out.start, sec, &e)) return e;
  }
  return out;
}

bool Location::LookupName(std::string_view zone, int64_t unix_sec, int* offset) const {
  for (const auto& z : zones_) {
    if (z.name == zone) {
      // unix_sec is a local clock reading taken as UTC, so subtracting the candidate's offset
      // gives the real instant. The zone counts if its name is in force then.
      ZoneInfo info = Lookup(unix_sec - z.offset);
      if (info.name == z.name) {
        *offset = info.offset;
        return true;
      }
    }
  }
  // No zone of that name was in force at that time, so the first entry with the name is used
  // regardless.
  for (const auto& z : zones_) {
    if (z.name == zone) {
      *offset = z.offset;
      return true;
    }
  }
  return false;
}

}  // namespace zarn::golang
