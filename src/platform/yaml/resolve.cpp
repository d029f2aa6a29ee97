/*
 * Decides the type and value of a YAML scalar from its explicit tag, its text and whether it was
 * written plain. ResolveScalar settles untagged quoted, binary, string and unknown-tagged texts
 * itself and passes the rest to ResolvePlain, which tries fixed words, then timestamps, integers
 * and floats, and falls back to a string; the type found is then checked against the tag.
 * ResolveScalar11 and NeedsQuotingAsString run the same resolution as for untagged plain text, so
 * reading and quoting agree. The functions share no mutable state.
 */
#include "platform/yaml/resolve.h"

#include <array>
#include <string>

#include "platform/golang/strconv.h"
#include "platform/golang/strconv_float.h"
#include "platform/yaml/node.h"
#include "platform/yaml/text_util.h"

namespace zarn::yaml {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The plain words yaml.v2 looks up before anything else.
bool LookupWord(std::string_view s, ResolvedScalar* out) {
  if (s.size() > 5) return false;  // "false", "+.inf" and the like are the longest words
  static constexpr std::array<std::string_view, 15> kTrue = {
      "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static constexpr std::array<std::string_view, 15> kFalse = {
      "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (std::string_view w : kTrue) {
    // The arrays have more slots than words and the spare ones are empty views; without the empty
    // test an empty text would match here and become true instead of null.
    if (!w.empty() && s == w) {
      *out = {ScalarType::kBool, value::Value(true)};
      return true;
    }
  }
  for (std::string_view w : kFalse) {
    if (!w.empty() && s == w) {
      *out = {ScalarType::kBool, value::Value(false)};
      return true;
    }
  }
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    *out = {ScalarType::kNull, value::Value()};
    return true;
  }
  double inf = std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    *out = {ScalarType::kFloat, value::Value::Float64(std::numeric_limits<double>::quiet_NaN())};
    return true;
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    *out = {ScalarType::kFloat, value::Value::Float64(inf)};
    return true;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    *out = {ScalarType::kFloat, value::Value::Float64(-inf)};
    return true;
  }
  return false;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsYAMLStyleFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A leading dot needs a digit after it, while "1." passes because digits after the dot are
    // optional once there are some before it.
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // The whole text must be used up: "1.5e3" is, "0x1p4" stops at the x, and "1e" has already
  // failed for want of exponent digits.
  return i == s.size();
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
bool IsBase60Float(std::string_view s) {
  if (s.empty()) return false;
  char c = s[0];
  if (!(c == '+' || c == '-' || IsDigit(c)) || s.find(':') == std::string_view::npos) return false;
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  ++i;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  // "12:30:45" takes 12, then the groups 30 and 45, and ends the text. In "1:60" the 6 is outside
  // 0-5, so it counts as a one-digit group and the left-over 0 makes the match fail.
  while (i < s.size() && s[i] == ':') {
    ++i;
    // [0-5]?[0-9]: one digit, or two with the first in 0-5.
    if (i + 1 < s.size() && s[i] >= '0' && s[i] <= '5' && IsDigit(s[i + 1])) {
      i += 2;
    } else if (i < s.size() && IsDigit(s[i])) {
      ++i;
    } else {
      return false;
    }
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// Go's time package getnum: one or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int* n) {
  // Takes at most two digits off the front of s; a third stays there and fails the caller's next
  // separator check. On failure s and n are unchanged.
  if (s.empty() || !IsDigit(s[0])) return false;
  if (s.size() < 2 || !IsDigit(s[1])) {
    if (fixed) return false;
    *n = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  *n = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool Skip(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// The month must be 1 to 12, as it indexes the table; MatchLayout checks that before calling.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

// One of the layouts yaml.v2 tries with Go's time.Parse:
//   "2006-1-2T15:4:5.999999999Z07:00", the same with a lower-case "t",
//   "2006-1-2 15:4:5.999999999" and "2006-1-2".
enum class Layout { kT, kLowerT, kSpace, kDate };

// s is a by-value view that shrinks as parts are matched, so each layout tried by IsTimestamp
// starts again from the full text.
bool MatchLayout(std::string_view s, Layout layout) {
  if (s.size() < 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (!IsDigit(s[i])) return false;
  }
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  s.remove_prefix(4);
  int month = 0, day = 0;
  if (!Skip(s, '-') || !GetNum(s, false, &month) || month < 1 || month > 12) return false;
  if (!Skip(s, '-') || !GetNum(s, false, &day)) return false;
  if (layout != Layout::kDate) {
    if (layout == Layout::kSpace) {
      // A space in a layout matches one or more spaces.
      if (s.empty() || s[0] != ' ') return false;
      while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    } else if (!Skip(s, layout == Layout::kT ? 'T' : 't')) {
      return false;
    }
    int hour = 0, minute = 0, second = 0;
    if (!GetNum(s, false, &hour) || hour >= 24) return false;
    if (!Skip(s, ':') || !GetNum(s, false, &minute) || minute >= 60) return false;
    if (!Skip(s, ':') || !GetNum(s, false, &second) || second >= 60) return false;
    // Optional fraction: a period or comma and up to nine digits.
    if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigit(s[1])) {
      // i starts past the separator and stops at 10, which is nine digits; a tenth is left over
      // and makes the match fail.
      size_t i = 1;
      while (i < 10 && i < s.size() && IsDigit(s[i])) ++i;
      s.remove_prefix(i);
    }
    if (layout != Layout::kSpace) {
      // Z07:00: "Z" or a sign, two hour digits, ":", two minute digits.
      if (!s.empty() && s[0] == 'Z') {
        s.remove_prefix(1);
      } else {
        // For "+07:00" the colon is at index 3, the hours at 1 and the minutes at 4. The size test
        // comes first so that these reads stay inside the text.
        if (s.size() < 6 || s[3] != ':') return false;
        if (s[0] != '+' && s[0] != '-') return false;
        std::string_view hh = s.substr(1, 2), mm = s.substr(4, 2);
        int h = 0, m = 0;
        if (!GetNum(hh, true, &h) || !GetNum(mm, true, &m)) return false;
        if (h > 24 || m > 60) return false;
        s.remove_prefix(6);
      }
    }
  }
  // Left-over text means no match. This is also what refuses a zone after the space layout, as in
  // "2001-12-14 21:59:43Z".
  if (!s.empty()) return false;
  // The day is checked last because it needs month and year: "2000-2-29" passes, "2001-2-29" does
  // not.
  return day >= 1 && day <= DaysIn(month, year);
}

bool IsTimestamp(std::string_view s) {
  // Quick check: every layout starts with four digits and a dash.
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  return MatchLayout(s, Layout::kT) || MatchLayout(s, Layout::kLowerT) ||
         MatchLayout(s, Layout::kSpace) || MatchLayout(s, Layout::kDate);
}

value::Value IntValue(int64_t v) { return value::Value::Int(v); }

// The untagged resolution of yaml.v2 (also used under the resolvable tags other than !!str).
ResolvedScalar ResolvePlain(std::string_view in, bool try_timestamp) {
  ResolvedScalar out;
  // The 'N' only avoids reading in[0] of an empty text, which LookupWord turns into null below.
  char hint = in.empty() ? 'N' : in[0];
  // These characters must cover the first character of each word in LookupWord; a word starting
  // with another one would never be looked up.
  bool is_hint = in.empty() || hint == '+' || hint == '-' || IsDigit(hint) || hint == '.' ||
                 std::string_view("yYnNtTfFoO~").find(hint) != std::string_view::npos;
  // Texts whose first character hints at no other type are strings without a look-up, which
  // makes "<<" a string here: merge keys are recognised by the decoder, not by resolution.
  if (!is_hint) return {ScalarType::kString, value::Value(std::string(in))};
  if (LookupWord(in, &out)) return out;
  if (hint == '.') {
    // Texts starting with a dot, such as ".5", skip the integer and timestamp attempts and are
    // parsed with their underscores in place.
    if (auto f = golang::ParseFloat(in)) return {ScalarType::kFloat, value::Value::Float64(*f)};
  } else if (hint == '+' || hint == '-' || IsDigit(hint)) {
    if (try_timestamp && IsTimestamp(in)) {
      // A timestamp keeps its text as the value; only the type tells it from a string.
      return {ScalarType::kTimestamp, value::Value(std::string(in))};
    }
    // Numbers are tried without underscores, so "1_000" is read as 1000. If nothing matches, the
    // string returned at the end is made from the untouched input.
    std::string plain;
    plain.reserve(in.size());
    for (char c : in) {
      if (c != '_') plain += c;
    }
    // Signed comes first, so the unsigned attempt matters only above 9223372036854775807. An
    // integer too big for both, such as 18446744073709551616, goes on to the float test.
    if (auto i = golang::ParseInt(plain, 0, 64)) return {ScalarType::kInt, IntValue(*i)};
    if (auto u = golang::ParseUint(plain, 0, 64)) {
      return {ScalarType::kInt, value::Value::Uint64(*u)};
    }
    // The pattern check keeps other spellings a float parser may accept, such as hexadecimal
    // floats, from becoming numbers.
    if (IsYAMLStyleFloat(plain)) {
      if (auto f = golang::ParseFloat(plain))
        return {ScalarType::kFloat, value::Value::Float64(*f)};
    }
    if (plain.starts_with("0b")) {
      if (auto i = golang::ParseInt(std::string_view(plain).substr(2), 2, 64)) {
        return {ScalarType::kInt, IntValue(*i)};
      }
      if (auto u = golang::ParseUint(std::string_view(plain).substr(2), 2, 64)) {
        return {ScalarType::kInt, value::Value::Uint64(*u)};
      }
    } else if (plain.starts_with("-0b")) {
      // The sign is put back in front of the digits: "-0b101" becomes "-101" in base 2, which is
      // -5.
      if (auto i = golang::ParseInt("-" + plain.substr(3), 2, 64)) {
        return {ScalarType::kInt, IntValue(*i)};
      }
    }
  }
  return {ScalarType::kString, value::Value(std::string(in))};
}

// Shortens tags for error texts: "tag:yaml.org,2002:int" becomes "!!int", and a tag without the
// prefix, such as "!foo", stays as it is.
std::string ShortTagText(std::string_view tag) {
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  if (tag.starts_with(kPrefix)) return "!!" + std::string(tag.substr(kPrefix.size()));
  return std::string(tag);
}

std::string_view TagOf(ScalarType t) {
  switch (t) {
    case ScalarType::kNull:
      return kNullTag;
    case ScalarType::kBool:
      return kBoolTag;
    case ScalarType::kInt:
      return kIntTag;
    case ScalarType::kFloat:
      return kFloatTag;
    case ScalarType::kString:
      return kStrTag;
    case ScalarType::kTimestamp:
      return kTimestampTag;
    case ScalarType::kBinary:
      return kBinaryTag;
  }
  return kStrTag;
}

}  // namespace

Result<ResolvedScalar> ResolveScalar(std::string_view tag, std::string_view text, bool plain) {
  // Without a tag, quoting alone makes a string, so "12" in quotes stays text. With a tag the
  // quotes no longer matter: !!int "12" is resolved by its text below.
  if (tag.empty() && !plain) return ResolvedScalar{ScalarType::kString, std::string(text)};
  if (tag == kBinaryTag) {
    // Text that does not decode as base64 ends the call with the decoder's error.
    ZARN_ASSIGN_OR_RETURN(std::string bytes, DecodeBase64(text));
    return ResolvedScalar{ScalarType::kBinary, std::move(bytes)};
  }
  bool resolvable = tag.empty() || tag == kStrTag || tag == kBoolTag || tag == kIntTag ||
                    tag == kFloatTag || tag == kNullTag || tag == kTimestampTag;
  if (!resolvable) return ResolvedScalar{ScalarType::kString, std::string(text)};
  if (tag == kStrTag) return ResolvedScalar{ScalarType::kString, std::string(text)};
  // Timestamps are tried only without a tag or under the timestamp tag. Under !!int a date
  // therefore resolves as a string, and the error names !!str, not !!timestamp.
  ResolvedScalar r = ResolvePlain(text, tag.empty() || tag == kTimestampTag);
  std::string_view rtag = TagOf(r.type);
  if (tag.empty() || tag == rtag) return r;
  // The one conversion between types: !!float 3 gives 3.0. An integer whose value is not of kind
  // kInt gets the error below instead.
  if (tag == kFloatTag && r.type == ScalarType::kInt && r.value.kind() == value::Kind::kInt) {
    return ResolvedScalar{ScalarType::kFloat,
                          value::Value::Float64(static_cast<double>(r.value.AsInt()))};
  }
  return std::unexpected(
      Errorf("yaml: cannot decode {} `{}` as a {}", ShortTagText(rtag), text, ShortTagText(tag)));
}

// Returns the value without its type, so a timestamp comes back as a plain string.
value::Value ResolveScalar11(std::string_view text) {
  return std::move(ResolvePlain(text, true).value);
}

// Tells whether s, written plain, could be read back as something else: "yes", "12" and the empty
// text could. Base-60 texts such as "1:30" are strings to ResolvePlain but numbers under YAML 1.1,
// so they are quoted for other readers' sake.
bool NeedsQuotingAsString(std::string_view s) {
  return ResolvePlain(s, true).type != ScalarType::kString || IsBase60Float(s);
}

}  // namespace zarn::yaml
