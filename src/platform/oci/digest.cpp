/*
 * Checks the text of a content digest without computing one. ValidateDigest splits at the first
 * colon and holds the known algorithms to an exact length and lower-case hex; for other algorithms
 * the general shape decides between a malformed digest and an unsupported one. The errors are
 * shared objects, so callers can compare against them.
 */
#include "platform/oci/digest.h"

#include <cstddef>

namespace zarn::oci {
namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool IsLowerHex(char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'); }

// The general digest shape: [a-z0-9]+(?:[.+_-][a-z0-9]+)*:[a-zA-Z0-9=_-]+
bool MatchesDigestShape(std::string_view s, size_t colon) {
  // Needs `colon` to be the index of a ':' in `s`. "sha+x1" passes as an algorithm, "a..b" fails
  // at the second dot, and "a-" fails after the loop because a separator still waits for its
  // alphanumeric.
  std::string_view algorithm = s.substr(0, colon);
  bool need_alnum = true;  // at the start and after each separator
  for (char c : algorithm) {
    if (IsLowerAlnum(c)) {
      need_alnum = false;
    } else if (c == '.' || c == '+' || c == '_' || c == '-') {
      if (need_alnum) return false;
      need_alnum = true;
    } else {
      return false;
    }
  }
  if (need_alnum) return false;
  std::string_view encoded = s.substr(colon + 1);
  if (encoded.empty()) return false;
  for (char c : encoded) {
    bool ok = IsLowerAlnum(c) || (c >= 'A' && c <= 'Z') || c == '=' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

const Error& ErrDigestInvalidFormat() {
  static const Error err = PlainError("invalid checksum digest format");
  return err;
}

const Error& ErrDigestInvalidLength() {
  static const Error err = PlainError("invalid checksum digest length");
  return err;
}

const Error& ErrDigestUnsupported() {
  static const Error err = PlainError("unsupported digest algorithm");
  return err;
}

Result<void> ValidateDigest(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size()) {
    return std::unexpected(ErrDigestInvalidFormat());
  }
  std::string_view algorithm = s.substr(0, colon);
  std::string_view encoded = s.substr(colon + 1);
  size_t hex_size = 0;
  if (algorithm == "sha256") {
    hex_size = 64;
  } else if (algorithm == "sha384") {
    hex_size = 96;
  } else if (algorithm == "sha512") {
    hex_size = 128;
  } else {
    if (!MatchesDigestShape(s, colon)) return std::unexpected(ErrDigestInvalidFormat());
    return std::unexpected(ErrDigestUnsupported());
  }
  // The length is judged before the characters, so "sha256:XYZ" reports a wrong length, while 64
  // characters with an upper-case letter among them report a wrong format.
  if (encoded.size() != hex_size) return std::unexpected(ErrDigestInvalidLength());
  for (char c : encoded) {
    if (!IsLowerHex(c)) return std::unexpected(ErrDigestInvalidFormat());
  }
  return {};
}

}  // namespace zarn::oci
