/*
 * Reads and writes durations held as int64 nanoseconds, and rounds them. ParseDuration adds up
 * number-and-unit pairs as an unsigned magnitude and applies the sign last, since the lowest int64
 * has a magnitude of 2^63 that no positive int64 can hold. DurationString fills its buffer from
 * the end, so units and digits are produced in reverse order, and FmtFrac and FmtInt each hand
 * back the new start index.
 */
#include "platform/golang/time_duration.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "platform/golang/time_layout.h"

namespace zarn::golang {

using time_internal::LeadingInt;
using time_internal::TimeQuote;

namespace {

// Writes the fraction of v / 10^prec backwards into buf ending at w, without trailing zeros,
// preceded by "." when any digit is written. Returns the new start and v / 10^prec.
std::pair<int, uint64_t> FmtFrac(char* buf, int w, uint64_t v, int prec) {
  // print stays false until the first non-zero digit from the right, which drops trailing zeros: v
  // = 1500 with prec = 3 writes ".5" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

int FmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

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
  // A bare zero is the one number accepted without a unit; the sign is already gone, so "-0"
  // passes too.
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
    // pre and post record whether digits stood before and after the point. One side is enough, so
    // ".5s" and "1.s" are valid while ".s" is not.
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
        // Fraction digits that no longer fit are consumed but ignored, costing precision rather
        // than failing the parse.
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
      // A unit runs up to the next digit or point, which is how "1h2m" falls into two pairs.
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) {
      return std::unexpected(PlainError("time: missing unit in duration " + TimeQuote(orig)));
    }
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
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
    // Dividing the limit avoids a wrap in the multiplication below. The limit is 2^63, not 2^63 -
    // 1, so that the lowest negative duration can still be read.
    if (v > (uint64_t{1} << 63) / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // f / scale is the fraction: for "1.5s", f = 5 and scale = 10 add 5 * (1000000000 / 10) =
      // 500000000 to the whole second.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (uint64_t{1} << 63)) return invalid();
    }
    d += v;
    if (d > (uint64_t{1} << 63)) return invalid();
  }
  // Negating as unsigned lets a magnitude of exactly 2^63 become the lowest int64; a positive
  // duration must stay one below that.
  if (neg) return static_cast<int64_t>(static_cast<uint64_t>(0) - d);
  if (d > (uint64_t{1} << 63) - 1) return invalid();
  return static_cast<int64_t>(d);
}

std::string DurationString(int64_t n) {
  // Ample for the longest result, "-2562047h47m16.854775808s", which has 25 characters.
  char buf[40];
  int w = sizeof buf;
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    if (u == 0) return "0s";
    buf[--w] = 's';
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      // prec is the number of decimal places between a nanosecond and the chosen unit: 1500 ns
      // gives a fraction of ".5" and a rest of 1, hence "1.5µs".
      prec = 3;
      // "µ" is two bytes in UTF-8.
      w -= 2;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    auto [w2, rest] = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w2, rest);
  } else {
    buf[--w] = 's';
    auto [w2, rest] = FmtFrac(buf, w, u, 9);
    // From here on u counts whole seconds: 62500000000 ns leaves 62, written as "2.5s" behind
    // "1m". Once a larger unit is reached the smaller ones stay even when zero, as in "1h0m0s".
    u = rest;
    w = FmtInt(buf, w2, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof buf);
}

int64_t DurationRound(int64_t d, int64_t m) {
  if (m <= 0) return d;
  int64_t r = d % m;
  auto less_than_half = [](int64_t x, int64_t y) {
    // Doubling in unsigned arithmetic cannot overflow, as x is below y and y fits in int64.
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  if (d < 0) {
    // The remainder takes the sign of d, so it is turned positive here. For m = 5, -7 gives r = 2
    // and rounds to -5, while -8 gives r = 3 and rounds to -10.
    r = -r;
    if (less_than_half(r, m)) return d + r;
    int64_t d1 = d - m + r;
    if (d1 < d) return d1;
    return std::numeric_limits<int64_t>::min();
  }
  if (less_than_half(r, m)) return d - r;
  // The sum is made unsigned so that passing the int64 maximum wraps to a value below d, which the
  // next test detects and answers with the maximum.
  int64_t d1 = static_cast<int64_t>(static_cast<uint64_t>(d) + static_cast<uint64_t>(m - r));
  if (d1 > d) return d1;
  return std::numeric_limits<int64_t>::max();
}

}  // namespace zarn::golang
