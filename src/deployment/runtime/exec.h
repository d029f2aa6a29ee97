#pragma once

// Running external programs (ctr, tar) with captured output. No shell is involved: every
// argument reaches the program as given, whatever characters it holds. Standard input is
// empty; the child inherits the service's environment and working folder; there is no time
// limit.

#include <string>
#include <vector>

#include "base/error.h"

namespace zarn::deployment {

// A prepared command: argv[0] is the program, a path or a name looked up in PATH.
struct Command {
  std::vector<std::string> argv;
};

struct CommandOutput {
  std::string stdout_text;  // leading and trailing white space removed
  std::string stderr_text;  // likewise
  // Null when the program ran and exited with status 0. Otherwise a plain error: the program
  // could not be started (`exec: "ctr": executable file not found in $PATH`), or it ended
  // badly ("exit status 1", "signal: killed").
  Error error;
};

// Runs the command to its end with both output streams captured in memory.
CommandOutput RunCommandOutput(const Command& cmd);

// RunCommandOutput; on failure logs the command, both outputs and the error, and returns
// "failed to execute a system command" around the run error, with the internal detail
// "cmd: <resolved path>; stderr: <stderr>". The password of a "--user=USER:KEY" argument is
// shown as "***" in the log line and in the internal detail.
[[nodiscard]] Result<void> RunCommand(const Command& cmd);

// The argument vector as Go prints a string slice ("[ctr --version]"), with the key of every
// "--user=USER:KEY" argument replaced by "***".
std::string FormatCommandMasked(const std::vector<std::string>& argv);

// text with every key of a "--user=USER:KEY" argument of argv replaced by "***".
std::string MaskCommandSecrets(const std::vector<std::string>& argv, std::string text);

// The path argv[0] resolves to through PATH (as the run would find it), or argv[0] itself when
// it is not found or already holds a slash.
std::string ResolveProgramPath(const std::string& name);

}  // namespace zarn::deployment
