#pragma once

// The process-wide log: whole lines on standard error, each prefixed with the local date and
// time ("2006/01/02 15:04:05 "), no levels. Safe to call from any thread; a line is written whole.

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zarn::log {

// Writes one line (a trailing newline is added unless the text already ends with one).
void Print(std::string_view text);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces where lines go (tests capture them); the sink gets the whole line with its prefix
// and newline. An empty function restores standard error. Not for use while other threads log.
void SetSink(std::function<void(std::string_view line)> sink);

}  // namespace zarn::log
