#pragma once

#include <chrono>
#include <string>

namespace zarn::base {

// Formats a duration as Go's time.Duration prints it: "0s", "1.5µs", "12.503ms", "1m2.5s",
// "1h0m0s", with a leading "-" for negative durations.
std::string FormatGoDuration(std::chrono::nanoseconds d);

}  // namespace zarn::base
