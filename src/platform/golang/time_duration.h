#pragma once

// time.Duration in Go's text form: nanoseconds as int64.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::golang {

// time.ParseDuration ("1h2m3.5s", "-1.5µs", "0"), with Go's error texts: "time: invalid
// duration \"x\"", "time: missing unit in duration ...", "time: unknown unit ... in duration ...".
[[nodiscard]] Result<int64_t> ParseDuration(std::string_view s);
// time.Duration.String(): "0s", "1.5µs", "12.503ms", "1m2.5s", "1h0m0s", "-" when negative.
std::string DurationString(int64_t ns);
// time.Duration.Round: to the nearest multiple of m, halves away from zero, saturating.
int64_t DurationRound(int64_t d, int64_t m);

}  // namespace zarn::golang
