/*
 * Percent-encodes and decodes text by the rules of one URL component. ShouldEscape holds the table
 * of characters for each mode; URLEscape applies it to each byte, and URLUnescape uses it to
 * refuse characters and escapes that a host or zone may not contain. Decoding validates the whole
 * input before building its result.
 */
#include "platform/golang/url_escape.h"

#include "platform/golang/quote.h"

namespace zarn::golang {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked c with IsHex; anything else yields a meaningless number.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Letters and digits stay plain in every mode. Anything no case decides, such as a space, '%' or a
// non-ASCII byte, is escaped.
bool ShouldEscape(unsigned char c, URLEncoding mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == URLEncoding::kHost || mode == URLEncoding::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case URLEncoding::kPath:
          return c == '?';
        case URLEncoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case URLEncoding::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case URLEncoding::kQueryComponent:
          return true;
        case URLEncoding::kFragment:
          return false;
        // For hosts and zones this leaves '/', '?' and '@', which go on to be escaped.
        default:
          break;
      }
  }
  if (mode == URLEncoding::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
    }
  }
  return true;
}

}  // namespace

std::string URLEscape(std::string_view s, URLEncoding mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps kHex[c >> 4] within the table for bytes from 0x80 up.
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == URLEncoding::kQueryComponent) {
      // A literal '+' becomes "%2B" in this mode, so the two stay distinct.
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

Error EscapeError(std::string_view s) { return PlainError("invalid URL escape " + Quote(s)); }

}  // namespace

Result<std::string> URLUnescape(std::string_view s, URLEncoding mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return std::unexpected(EscapeError(s.substr(i, 3)));
      }
      // A first digit below 8 means an ASCII byte, which a host must write plainly: "%41" fails,
      // "%C3" passes, and "%25" is excepted.
      if (mode == URLEncoding::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return std::unexpected(EscapeError(s.substr(i, 3)));
      }
      if (mode == URLEncoding::kZone) {
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // A zone may also escape a space or any character that a host could hold unescaped, so
        // "%41" passes here.
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, URLEncoding::kHost)) {
          return std::unexpected(EscapeError(s.substr(i, 3)));
        }
      }
      i += 3;
    } else {
      // Plain non-ASCII bytes are let through.
      if ((mode == URLEncoding::kHost || mode == URLEncoding::kZone) && c < 0x80 &&
          ShouldEscape(c, mode)) {
        return std::unexpected(
            PlainError("invalid character " + Quote(s.substr(i, 1)) + " in host name"));
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  // The first pass has made sure that two hex digits follow each '%', so no bounds check is
  // needed.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == URLEncoding::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace zarn::golang
