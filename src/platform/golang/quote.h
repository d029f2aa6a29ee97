#pragma once

// Quoting with the rules of Go's strconv package, which fmt's %q uses too.
//
// Inside the quotes: the quote character and the backslash are escaped; \a \b \f \n \r \t \v by
// name; other runes that are not printable (IsPrint) as \xNN below U+0080, \uNNNN below
// U+10000, else \UNNNNNNNN. Bytes that are not valid UTF-8 come out as \xNN each.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::golang {

// strconv.Quote.
std::string Quote(std::string_view s);
// strconv.QuoteToASCII: runes outside ASCII are escaped too.
std::string QuoteToASCII(std::string_view s);
// strconv.QuoteToGraphic: the space separators (IsGraphic) stay as they are.
std::string QuoteToGraphic(std::string_view s);

// strconv.QuoteRune and its ASCII and graphic forms: a single-quoted rune literal. Surrogates
// and runes beyond U+10FFFF are quoted as U+FFFD.
std::string QuoteRune(char32_t r);
std::string QuoteRuneToASCII(char32_t r);
std::string QuoteRuneToGraphic(char32_t r);

// strconv.CanBackquote: s can be written as a raw string literal (valid UTF-8 without controls
// other than tab, without a backquote and without U+FEFF).
bool CanBackquote(std::string_view s);

// strconv.UnquoteChar: the first character or escape of s inside a literal delimited by quote:
// its value, whether it stands for a rune to be written as UTF-8 (false for \x and octal bytes
// and for ASCII), and the rest of s. nullopt for a malformed escape or an unescaped quote.
struct UnquotedChar {
  char32_t value;
  bool multibyte;
  std::string_view rest;
};
std::optional<UnquotedChar> UnquoteChar(std::string_view s, char quote);

// strconv.Unquote of a "...", '...' or `...` literal; the error text is Go's "invalid syntax".
Result<std::string> Unquote(std::string_view s);

}  // namespace zarn::golang
