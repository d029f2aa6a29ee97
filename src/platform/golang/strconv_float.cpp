/*
 * Converts 64-bit floats to text and back. FormatFloat reduces the value to a Digits record
 * through ToDigits, settles the precision, and lets FmtE or FmtF lay the digits out; only 'f' with
 * an explicit precision goes straight to std::to_chars. ParseFloat answers infinities and NaN
 * itself, then has CheckSyntax accept the grammar and strip underscores, so strtod sees only
 * spellings that passed that check. Rounding happens while the digits are made, and the layout
 * functions merely cut or pad.
 */
#include "platform/golang/strconv_float.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/golang/quote.h"
#include "platform/golang/strconv.h"

namespace zarn::golang {
namespace {

// Decimal digits d[0..nd) with the decimal point before digit dp (Go's decimalSlice).
struct Digits {
  std::string d;
  int dp = 0;
  bool neg = false;
};

// Digits of |f| rounded to `sig` significant digits, or the shortest that round-trips when
// sig < 0. Zero has no digits.
Digits ToDigits(double f, int sig, int bit_size) {
  Digits out;
  // signbit is read before the zero test below, so negative zero keeps its minus sign although it
  // has no digits.
  out.neg = std::signbit(f);
  double a = std::fabs(f);
  if (a == 0) return out;
  char buf[512];
  std::to_chars_result r;
  if (sig >= 0) {
    // The precision given to to_chars counts digits after the point, so one less than the wanted
    // significant digits is passed.
    r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific,
                      std::max(sig - 1, 0));
  } else if (bit_size == 32) {
    // Shortest digits that read back as the same 32-bit float.
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(a), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  }
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = text.find('e');
  std::string_view mant = text.substr(0, e);
  int exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  for (char c : mant) {
    if (c != '.') out.d.push_back(c);
  }
  // Go's digit generation drops trailing zeros, for fixed precision too (%.2g of 3.0 is "3"; the
  // formatters pad where the format asks for zeros).
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  // The scientific mantissa has one digit before its point, so the point lies exp + 1 digits in:
  // 1234.5 prints as 1.2345e+03 and gives d = "12345", dp = 4, while 0.05 prints as 5e-02 and
  // gives d = "5", dp = -1.
  out.dp = exp + 1;
  return out;
}

// Writes one digit, then prec digits after the point, padded with zeros when the digits run out.
// Digits past prec + 1 are cut, not rounded, so the caller must have rounded already.
std::string FmtE(const Digits& digs, int prec, char fmt) {
  std::string s;
  if (digs.neg) s.push_back('-');
  const int nd = static_cast<int>(digs.d.size());
  s.push_back(nd != 0 ? digs.d[0] : '0');
  if (prec > 0) {
    s.push_back('.');
    int i = 1;
    int m = std::min(nd, prec + 1);
    if (i < m) {
      s.append(digs.d, static_cast<size_t>(i), static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; i++) s.push_back('0');
  }
  s.push_back(fmt);
  // Zero has no digits and dp 0, which would give exponent -1; it is forced to 0 so that zero
  // prints like "0e+00".
  int exp = nd == 0 ? 0 : digs.dp - 1;
  if (exp < 0) {
    s.push_back('-');
    exp = -exp;
  } else {
    s.push_back('+');
  }
  if (exp < 10) {
    s.push_back('0');
    s.push_back(static_cast<char>('0' + exp));
  } else {
    s += std::to_string(exp);
  }
  return s;
}

// Writes the integer part from the first dp digits, filling with zeros up to the point, or a
// single 0 when the value is below 1.
std::string FmtF(const Digits& digs, int prec) {
  std::string s;
  if (digs.neg) s.push_back('-');
  const int nd = static_cast<int>(digs.d.size());
  if (digs.dp > 0) {
    int m = std::min(nd, digs.dp);
    s.append(digs.d, 0, static_cast<size_t>(m));
    for (; m < digs.dp; m++) s.push_back('0');
  } else {
    s.push_back('0');
  }
  if (prec > 0) {
    s.push_back('.');
    for (int i = 1; i <= prec; i++) {
      // j is the digit that belongs at decimal place i, and places outside the stored digits are
      // zeros. For d = "5", dp = -1, prec = 2 the indices are -1 and 0, which gives "0.05".
      int j = digs.dp + i - 1;
      s.push_back(0 <= j && j < nd ? digs.d[static_cast<size_t>(j)] : '0');
    }
  }
  return s;
}

}  // namespace

std::string FormatFloat(double f, char fmt, int prec, int bit_size) {
  // Narrowing first makes the explicit-precision paths format the 32-bit value too, not just the
  // shortest one.
  if (bit_size == 32) f = static_cast<float>(f);
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  const bool shortest = prec < 0;
  Digits digs;
  if (shortest) {
    digs = ToDigits(f, -1, bit_size);
    const int nd = static_cast<int>(digs.d.size());
    // The shortest form derives its precision from the digit count, so that nothing is cut or
    // padded after the point: 1234.5 has nd = 5 and dp = 4, hence 4 places for 'e' and 1 for 'f'.
    switch (fmt) {
      case 'e':
      case 'E':
        prec = std::max(nd - 1, 0);
        break;
      case 'f':
        prec = std::max(nd - digs.dp, 0);
        break;
      default:
        prec = nd;
        break;
    }
  } else {
    switch (fmt) {
      case 'e':
      case 'E':
        digs = ToDigits(f, prec + 1, bit_size);
        break;
      case 'f': {
        char buf[1100];
        auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, prec);
        return std::string(buf, r.ptr);
      }
      default:
        if (prec == 0) prec = 1;
        digs = ToDigits(f, prec, bit_size);
        break;
    }
  }
  const int nd = static_cast<int>(digs.d.size());
  switch (fmt) {
    case 'e':
    case 'E':
      return FmtE(digs, prec, fmt);
    case 'f':
      return FmtF(digs, prec);
    case 'g':
    case 'G': {
      // eprec is the exponent from which the e-form takes over. In the shortest form it is fixed
      // at 6, so 100000 (exponent 5) prints as "100000" and 1000000 (exponent 6) as "1e+06".
      int eprec = prec;
      if (eprec > nd && nd >= digs.dp) eprec = nd;
      if (shortest) eprec = 6;
      int exp = digs.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        // FmtE counts places after the point, hence prec - 1; the character sum turns 'g' into 'e'
        // and 'G' into 'E'.
        return FmtE(digs, prec - 1, static_cast<char>(fmt + 'e' - 'g'));
      }
      // Falling back to nd keeps padding zeros out of the fraction: 1.5 with precision 6 has nd =
      // 2 and dp = 1, so FmtF gets one place and writes "1.5".
      if (prec > digs.dp) prec = nd;
      return FmtF(digs, std::max(prec - digs.dp, 0));
    }
    default:
      return std::string("%") + fmt;
  }
}

namespace {

// Setting bit 0x20 lowers ASCII letters and alters some other characters as well, but only a
// letter can come out as a letter, which is what the callers compare with.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Counts the leading characters that match. Only s is folded, so prefix must be given in lower
// case.
size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = std::min(s.size(), prefix.size());
  for (size_t i = 0; i < n; i++) {
    if (Lower(s[i]) != prefix[i]) return i;
  }
  return n;
}

// Checks the syntax of a Go float literal (the whole text) and returns it without underscores.
bool CheckSyntax(std::string_view s, std::string* clean) {
  size_t i = 0;
  bool underscores = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool sawdot = false, sawdigits = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    // Underscores are accepted anywhere during the scan; UnderscoreOK judges their positions at
    // the end, on the untouched text.
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawdot) break;
      sawdot = true;
    } else if ('0' <= c && c <= '9') {
      sawdigits = true;
    } else if (hex && 'a' <= Lower(c) && Lower(c) <= 'f') {
      sawdigits = true;
    } else {
      break;
    }
  }
  // Rejects texts such as "." or "+", which have no mantissa digit.
  if (!sawdigits) return false;
  // In a hexadecimal mantissa 'e' is a digit, so the exponent is marked by 'p'. That exponent is
  // also mandatory: "0x1p4" passes and "0x1.8" does not.
  char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exp_char) {
    i++;
    if (i >= s.size()) return false;
    if (s[i] == '+' || s[i] == '-') i++;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && (('0' <= s[i] && s[i] <= '9') || s[i] == '_'); i++) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;
  }
  if (i != s.size()) return false;
  if (underscores && !UnderscoreOK(s)) return false;
  clean->clear();
  for (char c : s) {
    if (c != '_') clean->push_back(c);
  }
  return true;
}

Error FloatError(std::string_view s, std::string_view what) {
  return PlainError(fmt::format("strconv.ParseFloat: parsing {}: {}", Quote(s), what));
}

}  // namespace

Result<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::unexpected(FloatError(s, "invalid syntax"));
  // Infinity and NaN.
  {
    std::string_view t = s;
    int sign = 1;
    bool has_sign = false;
    if (t[0] == '+' || t[0] == '-') {
      sign = t[0] == '-' ? -1 : 1;
      has_sign = true;
      t.remove_prefix(1);
    }
    if (!t.empty() && Lower(t[0]) == 'i') {
      size_t n = CommonPrefixLenIgnoreCase(t, "infinity");
      // Only the full words "inf" and "infinity" count; a partial match such as "infi" is a syntax
      // error.
      if ((n == 3 && t.size() == 3) || (n == 8 && t.size() == 8)) {
        return sign * std::numeric_limits<double>::infinity();
      }
      return std::unexpected(FloatError(s, "invalid syntax"));
    }
    // NaN takes no sign: "+nan" skips this branch and fails in CheckSyntax for want of digits.
    if (!has_sign && !t.empty() && Lower(t[0]) == 'n') {
      if (t.size() == 3 && CommonPrefixLenIgnoreCase(t, "nan") == 3) {
        return std::numeric_limits<double>::quiet_NaN();
      }
      return std::unexpected(FloatError(s, "invalid syntax"));
    }
  }
  std::string clean;
  if (!CheckSyntax(s, &clean)) return std::unexpected(FloatError(s, "invalid syntax"));
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::unexpected(FloatError(s, "invalid syntax"));
  // Spelled-out infinities have returned above, so an infinite result here means the number
  // overflowed. Values too small for a double are not reported as errors.
  if (std::isinf(v)) return std::unexpected(FloatError(s, "value out of range"));
  return v;
}

}  // namespace zarn::golang
