#pragma once

// Captures the process log while it lives: the raw text as written, and each line without its
// date and time prefix ("2006/01/02 15:04:05 ") and newline.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace zarn::testing {

class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      text += line;
      line.remove_prefix(std::min<size_t>(20, line.size()));
      if (line.ends_with('\n')) line.remove_suffix(1);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool Has(std::string_view line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::string text;
  std::vector<std::string> lines;
};

}  // namespace zarn::testing
