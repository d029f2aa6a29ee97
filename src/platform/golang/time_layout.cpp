/*
 * Splits Go reference-time layouts into elements and supplies the number and quoting helpers that
 * the time units share. A caller walks a layout by calling NextChunk, handling the prefix and the
 * element, then calling it again on the suffix until the element is kNone. The chunks are views
 * into the layout passed in, so its storage must outlive them.
 */
#include "platform/golang/time_layout.h"

namespace zarn::golang::time_internal {
namespace {

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

}  // namespace

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The next element of a layout, with the literal text before it.
Chunk NextChunk(std::string_view layout) {
  auto make = [&](size_t i, Std std, size_t len) {
    return Chunk{layout.substr(0, i), std, layout.substr(i + len)};
  };
  auto has = [&](size_t i, std::string_view w) { return layout.substr(i, w.size()) == w; };
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (has(i, "Jan")) {
          if (has(i, "January")) return make(i, kLongMonth, 7);
          // A lower-case letter after the short name makes it part of an ordinary word, so "Janet"
          // stays literal text while "Jan 2" yields kMonth.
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
        // The digit after the zero picks the table entry: "01" takes k0x[0], kZeroMonth, and "06"
        // takes k0x[5], kYear.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static const Std k0x[] = {kZeroMonth,  kZeroDay,    kZeroHour12,
                                    kZeroMinute, kZeroSecond, kYear};
          return make(i, k0x[layout[i + 1] - '1'], 2);
        }
        if (has(i, "002")) return make(i, kZeroYearDay, 3);
        break;
      case '1':
        // "15" has to be tried before the bare "1", or the hour would read as a month followed by
        // the seconds element "5".
        if (i + 1 < layout.size() && layout[i + 1] == '5') return make(i, kHour, 2);
        return make(i, kNumMonth, 1);
      case '2':
        if (has(i, "2006")) return make(i, kLongYear, 4);
        return make(i, kDay, 1);
      case '_':
        if (i + 1 < layout.size() && layout[i + 1] == '2') {
          // In "_2006" the underscore is literal and joins the prefix; without this test the text
          // would begin with kUnderDay.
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
        // Longer zone forms are tested before their own prefixes: "-0700" also begins "-070000",
        // and "-07" begins the other four, so it comes last.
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
          // A run of zeros or nines is a fraction if no digit follows it. In ".000" the run gives
          // frac_digits 3; in ".006" the 6 rules it out, and the scan goes on to find "06" as
          // kYear after the literal ".0".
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

void AppendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b.push_back('-');
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does
    // not fit int64_t. The sign is not counted in width: -7 with width 2 gives "-07".
    u = static_cast<uint64_t>(0) - u;
  }
  std::string digits = std::to_string(u);
  for (int w = static_cast<int>(digits.size()); w < width; ++w) b.push_back('0');
  b += digits;
}

// The time package's quote: ASCII as is (with \" and \\), other bytes as \x escapes.
std::string TimeQuote(std::string_view s) {
  static const char kLowerHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Control characters are escaped as well, so a newline becomes \x0a.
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

// leadingInt: digits with overflow detection.
bool LeadingInt(std::string_view s, uint64_t* x, std::string_view* rem) {
  // With no leading digit the call succeeds with 0 and rem equal to s, so a caller that needs a
  // digit must compare lengths, as ParseSignedOffset does. On overflow neither output is written.
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Testing before the multiplication keeps v * 10 from wrapping around; the second test then
    // refuses results above 1<<63.
    if (v > (uint64_t{1} << 63) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > (uint64_t{1} << 63)) return false;
  }
  *x = v;
  *rem = s.substr(i);
  return true;
}

}  // namespace zarn::golang::time_internal
