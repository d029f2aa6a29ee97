#pragma once

// Go's path package: slash-separated paths, handled lexically. On this platform (separator '/')
// path/filepath's Clean, Base, Dir, Ext, IsAbs and Match answer exactly as these do.

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::golang {

// The text of path.ErrBadPattern (and filepath.ErrBadPattern).
inline constexpr std::string_view kErrBadPattern = "syntax error in pattern";

// path.Clean: the shortest equivalent path: repeated slashes folded, "." elements dropped, ".."
// removing the element before it (and dropped right after the root); "." for an empty result.
std::string PathClean(std::string_view p);
// path.Base: the last element without trailing slashes; "." for "", "/" for only slashes.
std::string PathBase(std::string_view p);
// path.Dir: everything but the last element, cleaned.
std::string PathDir(std::string_view p);
// path.Ext: the suffix from the last dot of the last element, or "".
std::string PathExt(std::string_view p);
// path.IsAbs.
bool PathIsAbs(std::string_view p);

// path.Match: whether name matches the shell pattern as a whole. '*' matches any run of
// non-slash bytes, '?' one non-slash rune, '[...]' (or '[^...]') one rune of the listed ranges
// ("a-z"), '\\' quotes the next character. A malformed pattern fails with kErrBadPattern, also
// when the name already failed to match before the fault.
Result<bool> PathMatch(std::string_view pattern, std::string_view name);

}  // namespace zarn::golang
