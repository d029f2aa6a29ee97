#include "base/duration.h"

#include <algorithm>
#include <cstdint>

namespace zarn::base {
namespace {

// Writes the fraction of v / 10^prec backwards into buf ending at w, without trailing zeros,
// preceded by "." when any digit is written. Returns the new start and v / 10^prec.
std::pair<int, uint64_t> FmtFrac(char* buf, int w, uint64_t v, int prec) {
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

std::string FormatGoDuration(std::chrono::nanoseconds d) {
  char buf[40];
  int w = sizeof buf;
  int64_t n = d.count();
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

}  // namespace zarn::base
