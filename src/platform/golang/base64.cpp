/*
 * Turns bytes into base64 text and back. Encoding lets OpenSSL write the padded standard form and
 * then rewrites it for the other encodings, while decoding is done by hand so that each failure
 * can name an exact input offset. The two directions share only the tests for alphabet and
 * padding, and no state is kept between calls.
 */
#include "platform/golang/base64.h"

#include <openssl/evp.h>

#include <string>

namespace zarn::golang {
namespace {

bool IsURL(Base64Encoding enc) {
  return enc == Base64Encoding::kURL || enc == Base64Encoding::kRawURL;
}
bool IsPadded(Base64Encoding enc) {
  return enc == Base64Encoding::kStd || enc == Base64Encoding::kURL;
}

int DecodeChar(unsigned char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

Error Corrupt(size_t offset) {
  return PlainError("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Encoding enc) {
  // Three bytes, or a started group of them, take four characters: 1 byte gives 4, 4 bytes give 8.
  // OpenSSL also writes a closing NUL, which lands on the string's own terminator and is not in
  // the returned length.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  if (IsURL(enc)) {
    for (char& c : out) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
  }
  if (!IsPadded(enc)) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view src, Base64Encoding enc) {
  const bool url = IsURL(enc);
  const bool padded = IsPadded(enc);
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  // One quantum of up to four characters at a time, as Go's decoder reads them; the offsets of
  // its errors follow from where it stands when it finds the fault.
  while (true) {
    int sextets[4] = {0, 0, 0, 0};
    int have = 0;
    bool end = false;
    while (have < 4) {
      if (si == src.size()) {
        if (have == 0) return out;
        // One leftover character holds 6 bits, too few for a byte, so it fails even without
        // padding; two or three may end a raw input.
        if (have == 1 || padded) return std::unexpected(Corrupt(si - static_cast<size_t>(have)));
        end = true;
        break;
      }
      unsigned char c = static_cast<unsigned char>(src[si++]);
      if (int v = DecodeChar(c, url); v >= 0) {
        sextets[have++] = v;
        continue;
      }
      if (IsLineEnd(static_cast<char>(c))) continue;
      // The offending character was already consumed, hence si - 1.
      if (c != '=' || !padded || have < 2) return std::unexpected(Corrupt(si - 1));
      if (have == 2) {
        // "==" closes a quantum of two characters; line ends may stand between the two.
        while (si < src.size() && IsLineEnd(src[si])) ++si;
        if (si == src.size()) return std::unexpected(Corrupt(src.size()));
        if (src[si] != '=') return std::unexpected(Corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && IsLineEnd(src[si])) ++si;
      if (si < src.size()) return std::unexpected(Corrupt(si));
      end = true;
      break;
    }
    // A short quantum leaves its missing sextets zero. Raw "QQ" gives 16 and 16, so bits is
    // 0x410000, and have - 1 = 1 byte is kept: 'A'.
    uint32_t bits = static_cast<uint32_t>(sextets[0]) << 18 |
                    static_cast<uint32_t>(sextets[1]) << 12 |
                    static_cast<uint32_t>(sextets[2]) << 6 | static_cast<uint32_t>(sextets[3]);
    char bytes[3] = {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                     static_cast<char>(bits)};
    out.append(bytes, static_cast<size_t>(have - 1));
    if (end) return out;
  }
}

}  // namespace zarn::golang
