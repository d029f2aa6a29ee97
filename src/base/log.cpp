/*
 * Builds the complete line before taking the mutex, then passes it to the installed sink or, with
 * none set, to standard error. The one mutex guards both the sink and the output, so lines from
 * different threads do not mix and the sink is not replaced during a call.
 */
#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace zarn::log {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

void Print(std::string_view text) {
  std::string line = Prefix();
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(Mu());
  // The sink runs with the mutex held, so it must not call Print or SetSink itself.
  if (Sink()) {
    Sink()(line);
    return;
  }
  // One write call per line, retried on short writes.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void SetSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard<std::mutex> lock(Mu());
  Sink() = std::move(sink);
}

}  // namespace zarn::log
