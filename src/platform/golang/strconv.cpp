/*
 * Parses booleans and integers from text and reports failures in the wording of strconv.
 * ParseUintRaw does the digit work for both integer parsers and returns a bare status, so that
 * each caller can build the error with its own function name and the text it was given. ParseInt
 * strips the sign first and applies the signed limits afterwards. With base 0 the prefix picks the
 * base and underscores are allowed, subject to UnderscoreOK.
 */
#include "platform/golang/strconv.h"

#include <limits>

#include "platform/golang/quote.h"

namespace zarn::golang {
namespace {

// Sets bit 0x20. Only letters land in 'a' to 'z' this way, so a range test on the result is
// reliable.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

Error NumError(std::string_view func, std::string_view num, std::string_view what) {
  return PlainError(fmt::format("strconv.{}: parsing {}: {}", func, Quote(num), what));
}

enum class UintStatus { kOk, kSyntax, kRange, kBase, kBitSize };

UintStatus ParseUintRaw(std::string_view s, int base, int bit_size, uint64_t* out) {
  *out = 0;
  if (s.empty()) return UintStatus::kSyntax;
  const std::string_view s0 = s;
  const bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A bare leading zero means octal: "0755" gives 493. For "0" nothing is left, the loop
        // does not run and the result is 0. "0x" is too short for a prefix and fails on its 'x'.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return UintStatus::kBase;
  }
  if (bit_size == 0) {
    bit_size = 64;
  } else if (bit_size < 0 || bit_size > 64) {
    return UintStatus::kBitSize;
  }
  // The smallest n whose product with base no longer fits 64 bits; for base 16 it is 2^60.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  // Shifting a 64-bit value by 64 is undefined, so the full width is a separate case.
  const uint64_t max_val =
      bit_size == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bit_size) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if ('0' <= c && c <= '9') {
      d = c - '0';
    } else if ('a' <= Lower(c) && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return UintStatus::kSyntax;
    }
    if (d >= base) return UintStatus::kSyntax;
    if (n >= cutoff) {
      *out = max_val;
      return UintStatus::kRange;
    }
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The first test catches a wrapped sum, the second the requested width: with 8 bits, "256"
    // reaches 250 + 6 > 255.
    if (n1 < n || n1 > max_val) {
      *out = max_val;
      return UintStatus::kRange;
    }
    n = n1;
  }
  // Checked on s0, prefix included, because "0x_ff" is allowed while "_ff" alone is not.
  if (underscores && !UnderscoreOK(s0)) return UintStatus::kSyntax;
  *out = n;
  return UintStatus::kOk;
}

Error StatusError(UintStatus st, std::string_view func, std::string_view num, int base,
                  int bit_size) {
  switch (st) {
    case UintStatus::kSyntax:
      return NumError(func, num, "invalid syntax");
    case UintStatus::kRange:
      return NumError(func, num, "value out of range");
    case UintStatus::kBase:
      return NumError(func, num, fmt::format("invalid base {}", base));
    case UintStatus::kBitSize:
      return NumError(func, num, fmt::format("invalid bit size {}", bit_size));
    case UintStatus::kOk:
      break;
  }
  return {};
}

}  // namespace

bool UnderscoreOK(std::string_view s) {
  // saw holds the kind of the last character: '^' start, '0' digit or base prefix, '_' underscore,
  // '!' other. An underscore needs '0' before it and a digit after it, so "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if (('0' <= c && c <= '9') || (hex && 'a' <= Lower(c) && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::unexpected(NumError("ParseBool", s, "invalid syntax"));
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size) {
  uint64_t n;
  UintStatus st = ParseUintRaw(s, base, bit_size, &n);
  if (st != UintStatus::kOk) {
    return std::unexpected(StatusError(st, "ParseUint", s, base, bit_size));
  }
  return n;
}

Result<int64_t> ParseInt(std::string_view s, int base, int bit_size) {
  if (s.empty()) return std::unexpected(NumError("ParseInt", s, "invalid syntax"));
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un;
  UintStatus st = ParseUintRaw(s, base, bit_size, &un);
  // A range failure waits for the check below, which reports it along with the signed limits.
  if (st != UintStatus::kOk && st != UintStatus::kRange) {
    return std::unexpected(StatusError(st, "ParseInt", s0, base, bit_size));
  }
  if (bit_size == 0) bit_size = 64;
  // Negative numbers reach one further: with 8 bits the cutoff is 128, so "-128" passes and "128"
  // fails.
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  if (st == UintStatus::kRange || (!neg && un >= cutoff) || (neg && un > cutoff)) {
    return std::unexpected(NumError("ParseInt", s0, "value out of range"));
  }
  // Negating while unsigned avoids signed overflow for the lowest value, whose magnitude int64_t
  // cannot hold.
  if (neg) return static_cast<int64_t>(0 - un);
  return static_cast<int64_t>(un);
}

}  // namespace zarn::golang
