#pragma once

// UTF-8 helpers with the semantics of Go's unicode/utf8 package.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace zarn::golang {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first rune of s. Returns (kRuneError, 1) for an invalid encoding and
// (kRuneError, 0) for an empty text, like Go's utf8.DecodeRuneInString.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
// Decodes the last rune of s, like Go's utf8.DecodeLastRuneInString: (kRuneError, 1) when the
// text does not end in a valid encoding, (kRuneError, 0) for an empty text.
std::pair<char32_t, size_t> DecodeLastRune(std::string_view s);
// Appends the UTF-8 encoding of r (invalid runes become U+FFFD).
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// utf8.RuneCountInString: each invalid byte counts as one rune.
size_t RuneCount(std::string_view s);

}  // namespace zarn::golang
