// Sprig's string functions.

#include <algorithm>
#include <string>
#include <vector>

#include "platform/golang/quote.h"
#include "platform/golang/strings.h"
#include "platform/tmpl/funcs/case_convert.h"
#include "platform/tmpl/funcs/go_reflect.h"
#include "platform/tmpl/funcs/random.h"
#include "platform/tmpl/funcs/sprig_internal.h"
#include "platform/tmpl/printer.h"

namespace zarn::tmpl::funcs {
namespace {

using value::Kind;

// strings.Repeat, with its panics and a charge for what it builds.
Result<std::string> Repeat(CallContext& ctx, std::string_view s, int64_t count) {
  // Tested before the empty string is, so a negative count fails even when there is nothing to
  // repeat.
  if (count < 0) return std::unexpected(PlainError("strings: negative Repeat count"));
  // Leaving here for an empty string also keeps s.size() from being a zero divisor below.
  if (s.empty() || count == 0) return std::string();
  // Dividing the limit, not multiplying the operands, makes the test itself unable to overflow;
  // after it the product fits in uint64_t.
  if (static_cast<uint64_t>(count) > UINT64_MAX / 2 / s.size()) {
    return std::unexpected(PlainError("strings: Repeat count causes overflow"));
  }
  // Charged before reserve, so an oversized result is refused before memory is taken for it.
  ZARN_TRY(ChargeSize(ctx, s.size() * static_cast<uint64_t>(count)));
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) out.append(s);
  return out;
}

// Sprig's strslice: the strings of a list (nil items left out), or of one value.
std::vector<std::string> StrSlice(const Value& v) {
  std::vector<std::string> out;
  if (v.kind() == Kind::kList) {
    for (const Value& item : v.AsList()->items) {
      // Nil items vanish instead of leaving an empty string: a list of "a", nil and "b" gives two
      // strings, and join puts one separator between them.
      if (!item.IsNil()) out.push_back(Strval(item));
    }
    return out;
  }
  // A nil value gives no strings at all, where any other single value gives one.
  if (v.IsNil()) return out;
  out.push_back(Strval(v));
  return out;
}

Result<std::string> Indent(CallContext& ctx, int64_t spaces, const std::string& s) {
  // The same text as in Repeat, since the padding is a repeated space.
  if (spaces < 0) return std::unexpected(PlainError("strings: negative Repeat count"));
  // One more than the newlines, so even an empty string has a line to pad and the division below
  // never meets 0.
  size_t lines = static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
  if (static_cast<uint64_t>(spaces) > (UINT64_MAX / 4) / lines) {
    return std::unexpected(PlainError("strings: Repeat count causes overflow"));
  }
  // Two spaces on "a\nb" add 2 * 2 = 4 bytes to its 3.
  size_t extra = static_cast<size_t>(spaces) * lines;
  // Padding is charged only when it outweighs the text it is added to.
  if (extra > s.size()) ZARN_TRY(ChargeSize(ctx, extra));
  std::string pad(static_cast<size_t>(spaces), ' ');
  std::string out;
  out.reserve(s.size() + extra);
  // The first line has no newline before it, so its padding is added here; the loop pads after
  // every newline, a final one included.
  out.append(pad);
  for (char c : s) {
    out.push_back(c);
    if (c == '\n') out.append(pad);
  }
  return out;
}

Value SplitMap(const std::vector<std::string>& parts) {
  Value m = Value::NewMap("string");
  for (size_t i = 0; i < parts.size(); ++i) {
    // The underscore makes the index usable as a field name in a template: "a" and "b" are reached
    // as ._0 and ._1.
    m.AsMap()->items["_" + std::to_string(i)] = Value(parts[i]);
  }
  return m;
}

// goutils' CryptoRandom over the printable ASCII range ' '..'z', keeping letters and/or
// digits; both false means any of ' '..'~'.
std::string RandomString(int64_t count, bool letters, bool digits) {
  if (count <= 0) return std::string();
  std::string charset;
  // Letters and digits all lie at or below 'z', so the longer range matters only when neither flag
  // is set.
  for (int c = ' '; c <= (letters || digits ? 'z' : '~'); ++c) {
    bool is_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool is_digit = c >= '0' && c <= '9';
    // The set has 62 characters for both flags, 52 for letters, 10 for digits and 95 for neither,
    // so it is never empty when it is indexed below.
    if ((letters && is_letter) || (digits && is_digit) || (!letters && !digits)) {
      charset.push_back(static_cast<char>(c));
    }
  }
  std::string out;
  out.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) out.push_back(charset[RandomBelow(charset.size())]);
  return out;
}

Func RandomFunc(bool letters, bool digits) {
  return MakeFunc([letters, digits](CallContext& ctx, Int count) -> Result<std::string> {
    // Only a positive count is charged: a negative one would become a huge size_t, and
    // RandomString answers it with an empty string.
    if (count.v > 0) ZARN_TRY(ChargeSize(ctx, static_cast<size_t>(count.v)));
    return RandomString(count.v, letters, digits);
  });
}

}  // namespace

void AddStringFuncs(FuncMap& m) {
  m["hello"] = MakeFunc([]() -> std::string { return "Hello!"; });
  m["abbrev"] = MakeFunc([](Int width, std::string s) -> std::string {
    if (width.v < 4) return s;
    std::string out;
    AbbreviateFull(s, 0, width.v, &out);
    return out;
  });
  m["abbrevboth"] = MakeFunc([](Int left, Int right, std::string s) -> std::string {
    // Widths too small to abbreviate return the text unchanged, and cutting on the left as well
    // needs at least 7: abbrevboth 5 6 leaves it alone.
    if (right.v < 4 || (left.v > 0 && right.v < 7)) return s;
    std::string out;
    if (!AbbreviateFull(s, left.v, right.v, &out)) return "";
    return out;
  });
  m["trunc"] = MakeFunc([](Int c, std::string s) -> std::string {
    const int64_t len = static_cast<int64_t>(s.size());
    // A negative count keeps the end of the string: -3 on "abcdef" starts at 6 - 3 = 3 and gives
    // "def". Counts are bytes, not characters, and one that exceeds the length returns the whole
    // string.
    if (c.v < 0 && len + c.v > 0) return s.substr(static_cast<size_t>(len + c.v));
    if (c.v >= 0 && len > c.v) return s.substr(0, static_cast<size_t>(c.v));
    return s;
  });
  m["trim"] =
      MakeFunc([](std::string s) -> std::string { return std::string(golang::TrimSpace(s)); });
  m["upper"] = MakeFunc([](std::string s) { return golang::StringsToUpper(s); });
  m["lower"] = MakeFunc([](std::string s) { return golang::StringsToLower(s); });
  m["title"] = MakeFunc([](std::string s) { return golang::StringsTitle(s); });
  m["untitle"] = MakeFunc([](std::string s) { return Uncapitalize(s); });
  m["substr"] = MakeFunc([](Int start, Int end, std::string s) -> Result<std::string> {
    const int64_t len = static_cast<int64_t>(s.size());
    // A negative start means from the beginning, but then end must be valid itself: -1 2 on
    // "hello" gives "he".
    if (start.v < 0) {
      if (end.v < 0) return std::unexpected(SliceBounds("[:" + std::to_string(end.v) + "]"));
      if (end.v > len) {
        return std::unexpected(
            SliceBounds("[:" + std::to_string(end.v) + "] with length " + std::to_string(len)));
      }
      return s.substr(0, static_cast<size_t>(end.v));
    }
    // An end that is negative or past the length means to the end of the string: 2 -1 on "hello"
    // gives "llo".
    if (end.v < 0 || end.v > len) {
      // std::string::substr throws when the position is past the end, so that case must become an
      // error first. A start equal to the length is allowed and gives an empty string.
      if (start.v > len) {
        return std::unexpected(
            SliceBounds("[" + std::to_string(start.v) + ":" + std::to_string(len) + "]"));
      }
      return s.substr(static_cast<size_t>(start.v));
    }
    if (start.v > end.v) {
      return std::unexpected(
          SliceBounds("[" + std::to_string(start.v) + ":" + std::to_string(end.v) + "]"));
    }
    // Here 0 <= start <= end <= len holds. The second argument is a length, not an end: 1 3 on
    // "hello" takes 2 bytes, "el".
    return s.substr(static_cast<size_t>(start.v), static_cast<size_t>(end.v - start.v));
  });
  m["repeat"] =
      MakeFunc([](CallContext& ctx, Int count, std::string s) { return Repeat(ctx, s, count.v); });
  // cutset is a set of characters, removed from both ends in any order and number, unlike the
  // whole suffix or prefix that the next functions take off.
  auto trim_all = [](std::string cutset, std::string s) {
    return std::string(golang::TrimCutset(s, cutset));
  };
  m["trimall"] = MakeFunc(trim_all);
  m["trimAll"] = MakeFunc(trim_all);
  m["trimSuffix"] = MakeFunc([](std::string suffix, std::string s) -> std::string {
    // Removed once at most: "-" taken from "a--" leaves "a-".
    if (!suffix.empty() && s.ends_with(suffix)) s.resize(s.size() - suffix.size());
    return s;
  });
  m["trimPrefix"] = MakeFunc([](std::string prefix, std::string s) -> std::string {
    if (!prefix.empty() && s.starts_with(prefix)) s.erase(0, prefix.size());
    return s;
  });
  m["nospace"] = MakeFunc([](std::string s) { return DeleteWhiteSpace(s); });
  m["initials"] = MakeFunc([](std::string s) { return Initials(s); });
  m["randAlphaNum"] = RandomFunc(true, true);
  m["randAlpha"] = RandomFunc(true, false);
  m["randAscii"] = RandomFunc(false, false);
  m["randNumeric"] = RandomFunc(false, true);
  m["swapcase"] = MakeFunc([](std::string s) { return SwapCase(s); });
  m["shuffle"] = MakeFunc([](std::string s) -> std::string {
    // Works on code points, so a character of several bytes is moved whole.
    std::u32string runes = golang::Runes(s);
    for (size_t i = runes.size(); i > 1; --i) {
      // j may equal i - 1, which leaves the character in place; without that choice some orders
      // could never come up.
      size_t j = RandomBelow(i);
      std::swap(runes[i - 1], runes[j]);
    }
    return golang::FromRunes(runes);
  });
  m["snakecase"] = MakeFunc([](std::string s) { return ToSnakeCase(s); });
  m["camelcase"] = MakeFunc([](std::string s) { return ToPascalCase(s); });
  m["kebabcase"] = MakeFunc([](std::string s) { return ToKebabCase(s); });
  m["wrap"] = MakeFunc([](CallContext& ctx, Int width, std::string s) -> Result<std::string> {
    ZARN_TRY(ChargeSize(ctx, s.size()));
    return WrapCustom(s, width.v, "", false);
  });
  m["wrapWith"] = MakeFunc(
      [](CallContext& ctx, Int width, std::string sep, std::string s) -> Result<std::string> {
        // Bounds the result by a separator after every byte: 10 bytes with a separator of 2 are
        // charged 10 * 3 = 30.
        ZARN_TRY(ChargeSize(ctx, s.size() * (sep.size() + 1)));
        return WrapCustom(s, width.v, sep, true);
      });
  m["contains"] =
      MakeFunc([](std::string sub, std::string s) { return s.find(sub) != std::string::npos; });
  m["hasPrefix"] = MakeFunc([](std::string p, std::string s) { return s.starts_with(p); });
  m["hasSuffix"] = MakeFunc([](std::string p, std::string s) { return s.ends_with(p); });
  m["quote"] = MakeFunc([](Variadic<Value> args) -> std::string {
    std::string out;
    bool first = true;
    for (const Value& v : args) {
      // Nil arguments are skipped together with their space, which is why a flag and not the index
      // decides about the separator.
      if (v.IsNil()) continue;
      if (!first) out.push_back(' ');
      first = false;
      out.append(golang::Quote(Strval(v)));
    }
    return out;
  });
  m["squote"] = MakeFunc([](Variadic<Value> args) -> std::string {
    std::string out;
    bool first = true;
    for (const Value& v : args) {
      if (v.IsNil()) continue;
      if (!first) out.push_back(' ');
      first = false;
      out.push_back('\'');
      out.append(FormatValue(v));
      out.push_back('\'');
    }
    return out;
  });
  m["cat"] = MakeFunc([](CallContext& ctx, Variadic<Value> args) -> Result<std::string> {
    std::string out;
    bool first = true;
    for (const Value& v : args) {
      if (v.IsNil()) continue;
      if (!first) out.push_back(' ');
      first = false;
      out.append(FormatValue(v));
    }
    // The size is known only once the values are formatted, so the charge follows the work here.
    ZARN_TRY(ChargeSize(ctx, out.size()));
    return out;
  });
  m["indent"] = MakeFunc(
      [](CallContext& ctx, Int spaces, std::string s) { return Indent(ctx, spaces.v, s); });
  m["nindent"] = MakeFunc([](CallContext& ctx, Int spaces, std::string s) -> Result<std::string> {
    // The newline is put in front after indenting, so no padding precedes it.
    ZARN_ASSIGN_OR_RETURN(std::string out, Indent(ctx, spaces.v, s));
    return "\n" + out;
  });
  m["replace"] = MakeFunc([](CallContext& ctx, std::string old_s, std::string new_s,
                             std::string s) -> Result<std::string> {
    if (new_s.size() > old_s.size()) {
      // Worst case: every position matches.
      size_t matches = old_s.empty() ? s.size() + 1 : s.size() / old_s.size();
      // Only growth is charged: in 100 bytes, replacing 1 byte by 5 can add 100 * 4 = 400. An
      // empty old string matches before each byte and at the end, hence the size plus one.
      ZARN_TRY(ChargeSize(ctx, matches * (new_s.size() - old_s.size())));
    }
    return golang::ReplaceAll(s, old_s, new_s);
  });
  m["plural"] = MakeFunc(
      [](std::string one, std::string many, Int count) { return count.v == 1 ? one : many; });
  m["toString"] = MakeFunc([](Value v) { return Strval(v); });
  m["toStrings"] = MakeFunc([](Value v) { return StrSlice(v); });
  m["join"] = MakeFunc([](CallContext& ctx, std::string sep, Value v) -> Result<std::string> {
    std::vector<std::string> parts = StrSlice(v);
    size_t total = 0;
    // Counts a separator for every part, one more than is written, so the reserve below is enough:
    // "a" and "b" with ", " count 6 for a result of 4.
    for (const auto& p : parts) total += p.size() + sep.size();
    ZARN_TRY(ChargeSize(ctx, total));
    std::string out;
    out.reserve(total);
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out.append(sep);
      out.append(parts[i]);
    }
    return out;
  });
  m["sortAlpha"] = MakeFunc([](Value v) -> std::vector<std::string> {
    // A single value becomes a list of one, even when it is nil, which StrSlice would drop.
    if (v.kind() != Kind::kList) return {Strval(v)};
    std::vector<std::string> out = StrSlice(v);
    // Sorts by bytes, so "B" comes before "a" and "10" before "9".
    std::sort(out.begin(), out.end());
    return out;
  });
  m["split"] =
      MakeFunc([](std::string sep, std::string s) { return SplitMap(golang::SplitN(s, sep, -1)); });
  // n limits the number of parts and the last one keeps the rest: "a,b,c" with 2 gives _0 as "a"
  // and _1 as "b,c".
  m["splitn"] = MakeFunc(
      [](std::string sep, Int n, std::string s) { return SplitMap(golang::SplitN(s, sep, n.v)); });
  // The same split as in split, returned as a list instead of a map with underscore keys.
  m["splitList"] =
      MakeFunc([](std::string sep, std::string s) { return golang::SplitN(s, sep, -1); });
}

}  // namespace zarn::tmpl::funcs
