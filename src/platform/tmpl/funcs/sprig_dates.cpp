// Sprig's date functions. Numbers given as dates are Unix seconds (only Go int and int64; a
// float64 from YAML values is not a date and, as in Sprig, means "now").

#include <string>

#include "platform/golang/quote.h"
#include "platform/golang/strconv.h"
#include "platform/golang/time_duration.h"
#include "platform/golang/time_instant.h"
#include "platform/golang/time_parse.h"
#include "platform/tmpl/funcs/sprig_internal.h"
#include "platform/tmpl/funcs/time_value.h"

namespace zarn::tmpl::funcs {
namespace {

using value::Kind;

// Registers the template functions that read, format, shift and measure dates. The formatting
// functions all run through DateInZone, which gets its time from this helper: a TimeValue is used
// as it is, an int or int64 is read as seconds, and anything else becomes the current time.
// dateModify, unixEpoch and their kin instead declare time.Time in their signatures and fall back
// to a default golang::Time. AddDateFuncs fills the map once and keeps no state of its own.
golang::Time DateArg(const Value& v) {
  if (const golang::Time* t = TimeValue::Get(v)) return *t;
  if (v.kind() == Kind::kInt || v.kind() == Kind::kInt64) return golang::Time::Unix(v.AsInt(), 0);
  return golang::Time::Now();
}

std::string DateInZone(const std::string& fmt, const Value& date, const std::string& zone) {
  golang::Time t = DateArg(date);
  auto loc = golang::Location::Load(zone);
  // A zone that cannot be loaded is formatted in UTC and raises no error, so a misspelled name
  // shows up only as a shifted time.
  golang::LocationPtr l = loc ? *loc : golang::Location::UTC();
  return t.In(l).Format(fmt);
}

int64_t SinceNow(const golang::Time& t) { return golang::Time::Now().Sub(t); }

// Keeps just the largest unit that fits, cut off and not rounded, and drops the sign: 119 minutes
// gives "1h". An int64 is taken as nanoseconds and a date as the time passed since it; text that
// does not parse, or another kind, leaves 0 and gives "0s".
std::string DurationRoundText(const Value& v) {
  int64_t d = 0;
  if (v.kind() == Kind::kString) {
    auto r = golang::ParseDuration(v.AsString());
    d = r ? *r : 0;
  } else if (v.kind() == Kind::kInt64) {
    d = v.AsInt();
  } else if (const golang::Time* t = TimeValue::Get(v)) {
    d = SinceNow(*t);
  }
  uint64_t u = static_cast<uint64_t>(d);
  // Negates in unsigned arithmetic, because -INT64_MIN does not fit in int64_t; this way it yields
  // 2^63.
  if (d < 0) u = static_cast<uint64_t>(0) - u;
  const uint64_t hour = 3600ull * 1000000000;
  const uint64_t year = hour * 24 * 365;
  const uint64_t month = hour * 24 * 30;
  const uint64_t day = hour * 24;
  const uint64_t minute = 60ull * 1000000000;
  const uint64_t second = 1000000000;
  // The tests are strict and run from large to small, so exactly one hour fails the hour test and
  // prints as "60m". Months count 30 days and years 365, so 364 days gives "12mo".
  if (u > year) return std::to_string(u / year) + "y";
  if (u > month) return std::to_string(u / month) + "mo";
  if (u > day) return std::to_string(u / day) + "d";
  if (u > hour) return std::to_string(u / hour) + "h";
  if (u > minute) return std::to_string(u / minute) + "m";
  if (u > second) return std::to_string(u / second) + "s";
  return "0s";
}

}  // namespace

void AddDateFuncs(FuncMap& m) {
  const GoType time_type = GoType::Object("time.Time");
  // The wrapped lambdas return a plain Value, which says nothing about the type inside, so the
  // declared result is set to time.Time here.
  auto time_result = [&](Func f) {
    f.sig.result = time_type;
    return f;
  };
  m["now"] = time_result(MakeFunc([]() -> Value { return TimeValue::Make(golang::Time::Now()); }));
  m["date"] = MakeFunc([](std::string fmt, Value date) { return DateInZone(fmt, date, "Local"); });
  auto in_zone = [](std::string fmt, Value date, std::string zone) {
    return DateInZone(fmt, date, zone);
  };
  m["dateInZone"] = MakeFunc(in_zone);
  m["date_in_zone"] = MakeFunc(in_zone);
  // The layout is Go's reference date, so this prints year-month-day.
  m["htmlDate"] = MakeFunc([](Value date) { return DateInZone("2006-01-02", date, "Local"); });
  m["htmlDateInZone"] =
      MakeFunc([](Value date, std::string zone) { return DateInZone("2006-01-02", date, zone); });

  // dateModify and its must form take a time.Time: declared by signature.
  auto modify = [time_type](bool must) {
    Func f;
    f.sig.params = {GoType::String(), time_type};
    f.sig.result = time_type;
    f.sig.returns_error = must;
    // Captures must by value, since the stored function outlives the builder call that made it.
    f.impl = [must](CallContext&, std::vector<Value>& args) -> Result<Value> {
      const golang::Time* t = TimeValue::Get(args[1]);
      golang::Time base = t ? *t : golang::Time();
      auto d = golang::ParseDuration(args[0].AsString());
      if (!d) {
        // Only the must form reports a bad duration; the plain form hands back the date unchanged.
        if (must) return std::unexpected(d.error());
        return TimeValue::Make(base);
      }
      return TimeValue::Make(base.Add(*d));
    };
    return f;
  };
  m["dateModify"] = modify(false);
  m["date_modify"] = modify(false);
  m["mustDateModify"] = modify(true);
  m["must_date_modify"] = modify(true);

  m["ago"] = MakeFunc([](Value date) -> std::string {
    golang::Time t = DateArg(date);
    // Rounds to whole seconds before printing, so 90.4 seconds ago reads "1m30s".
    return golang::DurationString(golang::DurationRound(SinceNow(t), 1000000000));
  });
  m["duration"] = MakeFunc([](Value sec) -> std::string {
    int64_t n = 0;
    // The argument counts seconds, as decimal text or int64. Text that is not a number leaves n at
    // 0.
    if (sec.kind() == Kind::kString) {
      auto r = golang::ParseInt(sec.AsString(), 10, 64);
      if (r) {
        n = *r;
      } else if (r.error().Text().find("out of range") != std::string::npos) {
        // ParseInt answers the clamped value with its range error.
        n = sec.AsString().starts_with("-") ? INT64_MIN : INT64_MAX;
      }
    } else if (sec.kind() == Kind::kInt64) {
      n = sec.AsInt();
    }
    // Multiplies as unsigned so that an overflow wraps, as in Go, where a signed one would be
    // undefined. INT64_MAX seconds, for example, wraps to -1000000000 nanoseconds.
    return golang::DurationString(
        static_cast<int64_t>(static_cast<uint64_t>(n) * static_cast<uint64_t>(1000000000)));
  });
  m["durationRound"] = MakeFunc([](Value d) { return DurationRoundText(d); });
  m["toDate"] = time_result(MakeFunc([](std::string fmt, std::string s) -> Value {
    // Text without a zone is read as local time. A parse failure gives the default golang::Time
    // here, while mustToDate returns the error.
    auto t = golang::ParseTime(fmt, s, golang::Location::Local());
    return TimeValue::Make(t ? *t : golang::Time());
  }));
  m["mustToDate"] = time_result(MakeFunc([](std::string fmt, std::string s) -> Result<Value> {
    ZARN_ASSIGN_OR_RETURN(golang::Time t, golang::ParseTime(fmt, s, golang::Location::Local()));
    return TimeValue::Make(t);
  }));
  // Built by hand, like dateModify, so that the parameter is declared as time.Time; the seconds
  // are returned as text, not as a number.
  Func unix_epoch;
  unix_epoch.sig.params = {time_type};
  unix_epoch.sig.result = GoType::String();
  unix_epoch.impl = [](CallContext&, std::vector<Value>& args) -> Result<Value> {
    const golang::Time* t = TimeValue::Get(args[0]);
    return Value(std::to_string(t ? t->sec : golang::Time().sec));
  };
  m["unixEpoch"] = unix_epoch;
}

}  // namespace zarn::tmpl::funcs
