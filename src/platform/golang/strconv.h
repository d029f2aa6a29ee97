#pragma once

// Integer parsing with the rules and error texts of Go's strconv package.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::golang {

// Go's strconv.ParseInt: optional sign; base 0 takes the base from a prefix (0x, 0o, 0b, or a
// leading 0 for octal) and allows single underscores between digits; bit_size 0 means 64.
// Errors read like Go's: `strconv.ParseInt: parsing "x": invalid syntax` or `... value out of
// range`.
Result<int64_t> ParseInt(std::string_view s, int base, int bit_size);
// Go's strconv.ParseUint, with the same rules (no sign).
Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size);

// Go's strconv.ParseBool: "1", "t", "T", "true", "TRUE", "True" and their false counterparts;
// anything else fails with `strconv.ParseBool: parsing "x": invalid syntax`.
Result<bool> ParseBool(std::string_view s);

// Go's rule for underscores in number literals with base prefixes: only between digits, or
// between a base prefix and a digit. s may carry a sign.
bool UnderscoreOK(std::string_view s);

}  // namespace zarn::golang
