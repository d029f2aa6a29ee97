#pragma once

// Functions of Go's strings package that depend on Unicode or on Go's exact rules for edge cases
// (empty separators, invalid UTF-8).
//
// Texts are byte strings; where Go decodes runes, invalid UTF-8 bytes read as U+FFFD and, in the
// mapping functions, come out as its encoding.

#include <string>
#include <string_view>
#include <vector>

namespace zarn::golang {

// The runes of s (invalid bytes as U+FFFD), and back.
std::u32string Runes(std::string_view s);
std::string FromRunes(const std::u32string& runes);

// strings.ToUpper, strings.ToLower, strings.Title.
std::string StringsToUpper(std::string_view s);
std::string StringsToLower(std::string_view s);
std::string StringsTitle(std::string_view s);

// strings.TrimSpace, strings.Trim(s, cutset), strings.TrimLeft/TrimRight with a cutset.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimCutset(std::string_view s, std::string_view cutset);

// strings.Fields: the words between runs of Unicode white space.
std::vector<std::string_view> Fields(std::string_view s);

// strings.Split(s, sep) and strings.SplitN(s, sep, n): an empty separator splits after each
// UTF-8 sequence; n < 0 means all.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, long long n);

// strings.Replace(s, old, new, -1): an empty old inserts new before each rune and at the end.
std::string ReplaceAll(std::string_view s, std::string_view old_s, std::string_view new_s);

// Case-insensitive comparison of ASCII letters only, as net/http compares header names and
// tokens: bytes outside ASCII must be equal.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace zarn::golang
