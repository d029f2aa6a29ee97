/*
 * Writes text as quoted literals and reads such literals back. The public quoting functions differ
 * only in the Mode they pass on: QuoteWith walks a string rune by rune, QuoteRuneWith takes a
 * single rune, and both leave the choice between plain and escaped output to AppendEscapedRune. In
 * the other direction Unquote checks the delimiters and then calls UnquoteChar repeatedly, each
 * call handing back the rest of the text for the next one.
 */
#include "platform/golang/quote.h"

#include <cstdint>

#include "platform/golang/unicode.h"
#include "platform/golang/utf8.h"

namespace zarn::golang {
namespace {

constexpr char kHex[] = "0123456789abcdef";

enum class Mode { kPrint, kASCII, kGraphic };

// Surrogates, U+D800 to U+DFFF, are excluded because UTF-8 cannot encode them.
bool ValidRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

void AppendEscapedRune(std::string& out, char32_t r, char quote, Mode mode) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  bool keep = mode == Mode::kASCII ? r < 0x80 && IsPrint(r)
                                   : IsPrint(r) || (mode == Mode::kGraphic && IsGraphic(r));
  if (keep) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    out.push_back(kHex[(r >> 4) & 15]);
    out.push_back(kHex[r & 15]);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
  }
}

std::string QuoteWith(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    // The width tells a broken byte from a real U+FFFD, which is three bytes long and takes the
    // other branch. A stray 0xff is written as \xff, so the original byte is not lost.
    if (width == 1 && r == kRuneError) {
      unsigned char b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      AppendEscapedRune(out, r, '"', mode);
    }
    s.remove_prefix(width);
  }
  out.push_back('"');
  return out;
}

std::string QuoteRuneWith(char32_t r, Mode mode) {
  // Replaced before escaping, so that the print test sees U+FFFD and not the invalid value.
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', mode);
  out.push_back('\'');
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, Mode::kPrint); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, Mode::kASCII); }
std::string QuoteToGraphic(std::string_view s) { return QuoteWith(s, Mode::kGraphic); }

std::string QuoteRune(char32_t r) { return QuoteRuneWith(r, Mode::kPrint); }
std::string QuoteRuneToASCII(char32_t r) { return QuoteRuneWith(r, Mode::kASCII); }
std::string QuoteRuneToGraphic(char32_t r) { return QuoteRuneWith(r, Mode::kGraphic); }

bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    s.remove_prefix(w);
    // A wide rune is valid UTF-8 and neither a control nor a backquote, so only U+FEFF needs a
    // test. Past this branch, kRuneError can only mean an invalid byte.
    if (w > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

namespace {

int Unhex(char c) {
  if ('0' <= c && c <= '9') return c - '0';
  if ('a' <= c && c <= 'f') return c - 'a' + 10;
  if ('A' <= c && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error SyntaxError() { return PlainError("invalid syntax"); }

}  // namespace

std::optional<UnquotedChar> UnquoteChar(std::string_view s, char quote) {
  if (s.empty()) return std::nullopt;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // The delimiter is refused only when it is a single or double quote; with another value for
  // quote, both quote characters pass unescaped.
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) {
    return std::nullopt;
  }
  if (c >= 0x80) {
    auto [r, w] = DecodeRune(s);
    return UnquotedChar{r, true, s.substr(w)};
  }
  if (c != '\\') return UnquotedChar{c, false, s.substr(1)};
  if (s.size() <= 1) return std::nullopt;
  char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a':
      return UnquotedChar{'\a', false, s};
    case 'b':
      return UnquotedChar{'\b', false, s};
    case 'f':
      return UnquotedChar{'\f', false, s};
    case 'n':
      return UnquotedChar{'\n', false, s};
    case 'r':
      return UnquotedChar{'\r', false, s};
    case 't':
      return UnquotedChar{'\t', false, s};
    case 'v':
      return UnquotedChar{'\v', false, s};
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return std::nullopt;
      uint32_t v = 0;
      for (size_t j = 0; j < n; ++j) {
        int x = Unhex(s[j]);
        if (x < 0) return std::nullopt;
        // Eight hex digits fill the 32 bits exactly, so the shift loses nothing and the range test
        // below sees the full value.
        v = (v << 4) | static_cast<uint32_t>(x);
      }
      s.remove_prefix(n);
      // \x names a byte, not a rune, so it returns before the rune checks and with multibyte
      // false.
      if (e == 'x') return UnquotedChar{v, false, s};
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      return UnquotedChar{v, true, s};
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      uint32_t v = static_cast<uint32_t>(e - '0');
      if (s.size() < 2) return std::nullopt;
      for (size_t j = 0; j < 2; ++j) {
        int x = s[j] - '0';
        if (x < 0 || x > 7) return std::nullopt;
        v = (v << 3) | static_cast<uint32_t>(x);
      }
      s.remove_prefix(2);
      // Three octal digits reach 511, but the value must fit a byte: \377 is 255 and passes, \400
      // is 256 and fails.
      if (v > 255) return std::nullopt;
      return UnquotedChar{v, false, s};
    }
    case '\\':
      return UnquotedChar{'\\', false, s};
    case '\'':
    case '"':
      // Only the delimiter in use may be escaped: \' is malformed inside double quotes.
      if (e != quote) return std::nullopt;
      return UnquotedChar{static_cast<char32_t>(e), false, s};
    default:
      return std::nullopt;
  }
}

Result<std::string> Unquote(std::string_view s) {
  // A lone quote character would otherwise pass as both its own opening and closing delimiter.
  if (s.size() < 2) return std::unexpected(SyntaxError());
  char quote = s[0];
  if (quote != s.back()) return std::unexpected(SyntaxError());
  s = s.substr(1, s.size() - 2);
  if (quote == '`') {
    if (s.find('`') != std::string_view::npos) return std::unexpected(SyntaxError());
    std::string out;
    for (char c : s) {
      // Raw literals have no escapes, but carriage returns are dropped from them.
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return std::unexpected(SyntaxError());
  // This looks for a real line break; the escape \n is still two characters here and passes.
  if (s.find('\n') != std::string_view::npos) return std::unexpected(SyntaxError());
  std::string out;
  if (quote == '\'') {
    if (s.empty()) return std::unexpected(SyntaxError());
    std::optional<UnquotedChar> c = UnquoteChar(s, quote);
    if (!c) return std::unexpected(SyntaxError());
    auto [r, multibyte, rest] = *c;
    // A single-quoted literal holds exactly one character or escape, so 'ab' fails here.
    if (!rest.empty()) return std::unexpected(SyntaxError());
    if (r < 0x80 || !multibyte) {
      if (!multibyte) {
        AppendRune(out, r);
      } else {
        out.push_back(static_cast<char>(r));
      }
    } else {
      AppendRune(out, r);
    }
    return out;
  }
  while (!s.empty()) {
    std::optional<UnquotedChar> c = UnquoteChar(s, quote);
    // This also catches a closing quote that is itself escaped: the body of "abc\" ends in a lone
    // backslash, which UnquoteChar refuses.
    if (!c) return std::unexpected(SyntaxError());
    auto [r, multibyte, rest] = *c;
    if (r < 0x80 || !multibyte) {
      out.push_back(static_cast<char>(r));
    } else {
      AppendRune(out, r);
    }
    s = rest;
  }
  return out;
}

}  // namespace zarn::golang
