#include "platform/yaml/text_util.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/gofloat.h"
#include "base/strconv.h"

namespace zarn::yaml {

namespace {

struct RuneRange {
  char32_t lo, hi;
};

#include "platform/yaml/unicode_tables.inc"

template <size_t N>
bool InTable(const RuneRange (&table)[N], char32_t r) {
  auto it = std::upper_bound(std::begin(table), std::end(table), r,
                             [](char32_t x, const RuneRange& g) { return x < g.lo; });
  if (it == std::begin(table)) return false;
  --it;
  return r <= it->hi;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool IsUnicodeLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return InTable(kLetter, r);
}

bool IsUnicodeDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return InTable(kDigit, r);
}

Result<std::string> DecodeBase64(std::string_view s) {
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '\n' && c != '\r') clean += c;
  }
  auto bad = [] {
    return std::unexpected(PlainError("yaml: !!binary value contains invalid base64 data"));
  };
  if (clean.size() % 4 != 0) return bad();
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=') {
        // Padding only in the last quantum, in its last one or two places.
        if (!last || j < 2) return bad();
        v[j] = 0;
        ++pad;
      } else {
        if (pad > 0) return bad();
        v[j] = Base64Value(c);
        if (v[j] < 0) return bad();
      }
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::string EncodeBase64Lines(std::string_view s) {
  std::string enc;
  enc.reserve((s.size() + 2) / 3 * 4);
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(s[i]) << 16;
    size_t rest = s.size() - i;
    if (rest > 1) n |= static_cast<uint8_t>(s[i + 1]) << 8;
    if (rest > 2) n |= static_cast<uint8_t>(s[i + 2]);
    enc += kBase64[(n >> 18) & 63];
    enc += kBase64[(n >> 12) & 63];
    enc += rest > 1 ? kBase64[(n >> 6) & 63] : '=';
    enc += rest > 2 ? kBase64[n & 63] : '=';
  }
  constexpr size_t kLine = 70;
  size_t lines = enc.size() / kLine + 1;
  if (lines <= 1) return enc;
  std::string out;
  out.reserve(enc.size() + lines);
  for (size_t i = 0; i < enc.size(); i += kLine) {
    out.append(enc, i, kLine);
    out += '\n';
  }
  return out;
}

}  // namespace zarn::yaml
