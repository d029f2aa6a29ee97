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

// A TCP port of 127.0.0.1 that was free a moment ago, for a server the test starts.
int FreePort();

struct ChildOptions {
  std::vector<std::string> env;  // as in ProcessOptions
  std::vector<std::string> unset_env;
  std::string cwd;
  // Where standard error goes (truncated first); empty: a private temporary file. Standard
  // input and output are /dev/null.
  std::string stderr_path;
};

// A long-running child, such as a server under test, stopped by its process id. Not copyable;
// its destructor stops it (SIGTERM, then SIGKILL) and waits for it, so no child outlives a test.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path, or a name looked up in PATH). False, with error() saying why, when
  // it cannot be started or a child is already running.
  bool Start(const std::vector<std::string>& argv, const ChildOptions& options = {});
  const std::string& error() const { return error_; }
  int pid() const { return pid_; }

  // The exit status once the child has ended within `timeout` (0: just look): its exit code, or
  // 128 + the signal that ended it. Nothing while it still runs or was never started.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // Sends `signal` to a running child.
  void Signal(int signal);

  // SIGTERM, then SIGKILL when it has not ended after `grace`; waits and gives the status.
  std::optional<int> Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  // What the child has written to standard error so far.
  std::string Stderr() const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string stderr_path_;
  bool own_stderr_ = false;  // a temporary file removed with this object
  std::string error_;
};

}  // namespace zarn::testing
