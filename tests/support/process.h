#pragma once

// Running a program from a test: an argument vector (no shell), standard input given as text,
// standard output and error captured, an exit status and a time-out after which the child is
// killed by its process id.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zarn::testing {

struct ProcessOptions {
  std::string stdin_text;
  // Extra environment entries "NAME=value" (replacing inherited ones of the same name), and
  // names to remove from the inherited environment.
  std::vector<std::string> env;
  std::vector<std::string> unset_env;
  std::string cwd;  // empty: the test's working folder
  std::chrono::milliseconds timeout{60000};
};

struct ProcessResult {
  int exit_status = -1;    // the exit code, or -1 when the program did not exit normally
  int term_signal = 0;     // the signal that ended it, if any
  bool timed_out = false;  // killed after the time-out
  bool started = false;    // false when the program could not be started (error says why)
  std::string out;
  std::string err;
  std::string error;
};

// Runs argv[0] (a path, or a name looked up in PATH) with the arguments of argv.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace zarn::testing
