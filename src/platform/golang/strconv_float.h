#pragma once

// Floating-point text with the rules of Go's strconv package (64-bit floats).

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::golang {

// Go's strconv.FormatFloat(f, fmt, prec, bit_size). fmt is one of 'e', 'E', 'f', 'g', 'G'; prec
// -1 means the fewest digits that read back as f; bit_size 32 formats f as a 32-bit float
// (1.1 -> "1.1", where 64 bits give "1.100000023841858" for the same float). NaN and infinities
// print as "NaN", "+Inf", "-Inf".
std::string FormatFloat(double f, char fmt, int prec, int bit_size = 64);

// Go's strconv.ParseFloat(s, 64): optional sign, decimal or hexadecimal (0x...p...) mantissa,
// underscores between digits, "inf"/"infinity"/"nan" in any case. Overflow answers an error
// `strconv.ParseFloat: parsing "1e400": value out of range`; bad syntax `...: invalid syntax`.
Result<double> ParseFloat(std::string_view s);

}  // namespace zarn::golang
