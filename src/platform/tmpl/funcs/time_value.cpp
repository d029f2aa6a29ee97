/*
 * Gives templates a Go time.Time and its integer companions as values that can be printed, queried
 * and written as JSON. A call passes through two chains keyed by method name: MethodSignature
 * states the parameters and result, and CallMethod does the work on t_, so a name has to agree in
 * both. Methods that yield a time build a new TimeValue and leave t_ as it was. Months, weekdays
 * and durations come back as NamedInt, which IntArg unwraps when a template passes one in again.
 */
#include "platform/tmpl/funcs/time_value.h"

#include "platform/golang/time_calendar.h"
#include "platform/golang/time_duration.h"
#include "platform/json/writer.h"

namespace zarn::tmpl::funcs {
namespace {

using value::Value;

Signature Sig(std::vector<GoType> params, GoType result) {
  Signature s;
  s.params = std::move(params);
  s.result = std::move(result);
  return s;
}

Value NamedValue(std::string type, int64_t v, std::string text) {
  return Value(std::make_shared<NamedInt>(std::move(type), v, std::move(text)));
}

// Reads an integer argument in whatever form it arrives. A uint64 above the int64 range wraps to a
// negative number, a NamedInt such as a time.Duration gives its count, and anything else counts as
// 0 instead of failing.
int64_t IntArg(const Value& v) {
  if (v.IsInteger())
    return v.kind() == value::Kind::kUint64 ? static_cast<int64_t>(v.AsUint64()) : v.AsInt();
  if (v.kind() == value::Kind::kObject) {
    if (auto* n = dynamic_cast<const NamedInt*>(v.AsObject().get())) return n->value();
  }
  return 0;
}

}  // namespace

Value MakeDuration(int64_t ns) {
  return NamedValue("time.Duration", ns, golang::DurationString(ns));
}

// The pointer aims into the object that v holds, so it must not be used after that object is gone.
// Null means v is not a time.
const golang::Time* TimeValue::Get(const Value& v) {
  if (v.kind() != value::Kind::kObject) return nullptr;
  auto* t = dynamic_cast<const TimeValue*>(v.AsObject().get());
  return t ? &t->t_ : nullptr;
}

std::optional<Signature> TimeValue::MethodSignature(std::string_view name) const {
  const GoType time_type = GoType::Object("time.Time");
  if (name == "Format") return Sig({GoType::String()}, GoType::String());
  if (name == "String") return Sig({}, GoType::String());
  if (name == "Unix" || name == "UnixNano" || name == "UnixMilli" || name == "UnixMicro") {
    return Sig({}, GoType::Int64());
  }
  if (name == "Year" || name == "Day" || name == "Hour" || name == "Minute" || name == "Second" ||
      name == "Nanosecond" || name == "YearDay") {
    return Sig({}, GoType::Int());
  }
  if (name == "Month") return Sig({}, GoType::Object("time.Month"));
  if (name == "Weekday") return Sig({}, GoType::Object("time.Weekday"));
  if (name == "UTC" || name == "Local") return Sig({}, time_type);
  // These declare a plain int64, while a duration made by MakeDuration is an object; IntArg takes
  // either.
  if (name == "Add" || name == "Round" || name == "Truncate") {
    return Sig({GoType::Int64()}, time_type);
  }
  if (name == "AddDate") return Sig({GoType::Int(), GoType::Int(), GoType::Int()}, time_type);
  if (name == "Sub") return Sig({time_type}, GoType::Object("time.Duration"));
  if (name == "IsZero") return Sig({}, GoType::Bool());
  if (name == "Before" || name == "After" || name == "Equal") {
    return Sig({time_type}, GoType::Bool());
  }
  return std::nullopt;
}

Result<Value> TimeValue::CallMethod(const std::string& name, const std::vector<Value>& args) {
  golang::Time::Civil c = t_.ToCivil();
  // Null when the argument is missing or is not a time; Sub then answers a zero duration and the
  // comparisons answer false.
  auto other = [&]() -> const golang::Time* { return args.empty() ? nullptr : Get(args[0]); };
  if (name == "Format") return Value(t_.Format(args.at(0).AsString()));
  if (name == "String") return Value(t_.String());
  if (name == "Unix") return Value::Int64(t_.sec);
  if (name == "UnixNano") return Value::Int64(t_.sec * 1000000000 + t_.nsec);
  // For sec 1 and nsec 500000000 this gives 1000 + 500 = 1500.
  if (name == "UnixMilli") return Value::Int64(t_.sec * 1000 + t_.nsec / 1000000);
  if (name == "UnixMicro") return Value::Int64(t_.sec * 1000000 + t_.nsec / 1000);
  if (name == "Year") return Value::Int(c.year);
  if (name == "Month") return NamedValue("time.Month", c.month, golang::MonthName(c.month));
  if (name == "Day") return Value::Int(c.day);
  if (name == "Hour") return Value::Int(c.hour);
  if (name == "Minute") return Value::Int(c.minute);
  if (name == "Second") return Value::Int(c.second);
  if (name == "Nanosecond") return Value::Int(t_.nsec);
  if (name == "YearDay") return Value::Int(c.yday);
  if (name == "Weekday")
    return NamedValue("time.Weekday", c.weekday, golang::WeekdayName(c.weekday));
  if (name == "UTC") {
    // Only the location changes; sec and nsec, and so the instant, stay the same.
    golang::Time u = t_;
    u.loc = golang::Location::UTC();
    return Make(u);
  }
  if (name == "Local") return Make(t_.In(golang::Location::Local()));
  if (name == "Add") return Make(t_.Add(IntArg(args.at(0))));
  if (name == "AddDate") {
    // The sums go to MakeDate as they stand: 31 January plus one month is passed on as month 2,
    // day 31. A time without a location is taken as UTC.
    golang::Time d = golang::MakeDate(c.year + IntArg(args.at(0)), c.month + IntArg(args.at(1)),
                                      c.day + IntArg(args.at(2)), c.hour, c.minute, c.second,
                                      t_.nsec, t_.loc ? t_.loc : golang::Location::UTC());
    return Make(d);
  }
  if (name == "Round" || name == "Truncate") {
    int64_t d = IntArg(args.at(0));
    golang::Time u = t_;
    u.has_mono = false;
    // With no positive step there is nothing to round to, so just the monotonic reading is
    // dropped.
    if (d <= 0) return Make(u);
    // Since the zero time, in absolute terms.
    __int128 total = (static_cast<__int128>(t_.sec) + 62135596800) * 1000000000 + t_.nsec;
    // The 128-bit type is needed because nanoseconds counted from year 1 exceed int64. With a 10 s
    // step and a total ending in 17 s, the remainder is 7 s: Truncate moves back 7 s and Round
    // forward 3 s. An exact half, 5 s, rounds up.
    __int128 r = total % d;
    __int128 shift = -r;
    if (name == "Round" && r + r >= d) shift = d - r;
    u = u.Add(static_cast<int64_t>(shift));
    u.has_mono = false;
    return Make(u);
  }
  if (name == "Sub") {
    const golang::Time* o = other();
    return MakeDuration(o ? t_.Sub(*o) : 0);
  }
  if (name == "IsZero") return Value(t_.IsZero());
  if (name == "Before" || name == "After" || name == "Equal") {
    const golang::Time* o = other();
    if (!o) return Value(false);
    // Seconds decide first and nanoseconds break the tie, so the same instant in two locations
    // compares equal.
    int cmp = t_.sec != o->sec ? (t_.sec < o->sec ? -1 : 1)
                               : (t_.nsec != o->nsec ? (t_.nsec < o->nsec ? -1 : 1) : 0);
    if (name == "Before") return Value(cmp < 0);
    if (name == "After") return Value(cmp > 0);
    return Value(cmp == 0);
  }
  return std::unexpected(Errorf("can't call method/function {:?} with 0 results", name));
}

Result<std::string> TimeValue::MarshalJSON(bool escape_html) const {
  golang::Time::Civil c = t_.ToCivil();
  // The year is checked in the time's own civil date, since RFC 3339 has room for four digits
  // only.
  if (c.year < 0 || c.year > 9999) {
    return std::unexpected(
        PlainError("json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year "
                   "outside of range [0,9999]"));
  }
  return json::Quote(t_.Format("2006-01-02T15:04:05.999999999Z07:00"), escape_html);
}

}  // namespace zarn::tmpl::funcs
