#pragma once

// C libraries answer "no message" with a null pointer (libarchive's archive_error_string and
// archive_entry_pathname, for example); a null pointer must never reach std::string or a format
// call, where it is undefined behaviour or an exception.

#include <string_view>

namespace zarn::base {

// The text of `s`, or `fallback` when it is null.
constexpr std::string_view CStrOr(const char* s, std::string_view fallback) {
  return s != nullptr ? std::string_view(s) : fallback;
}

}  // namespace zarn::base
