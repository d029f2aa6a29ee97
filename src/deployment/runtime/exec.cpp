/*
 * Runs a program without a shell and collects its trimmed stdout and stderr, with an error for a
 * non-zero exit or a signal. RunCommandOutput finds the program, spawns it with both outputs on
 * pipes, drains them and only then reaps the child. RunCommand builds on it and, on failure, logs
 * the run and returns a wrapped error, masking in the arguments and outputs what follows the colon
 * of a --user= argument.
 */
#include "deployment/runtime/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "base/log.h"
#include "platform/golang/strings.h"

extern char** environ;

namespace zarn::deployment {
namespace {

constexpr std::string_view kUserFlag = "--user=";

// The regular-file test matters because directories usually carry the execute bit as well.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Go's signal texts are the C library's with a lower-case first letter.
std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string Trimmed(const std::string& s) { return std::string(golang::TrimSpace(s)); }

// Reads both pipes until each reaches end of file.
void Drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Both pipes are polled together: reading one to its end first could hang for good if the child
  // filled the other and blocked on it.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN, because a closed writer may show up as POLLHUP
      // alone and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so a finished pipe keeps its slot and the indexes
        // still match sinks.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

std::string ResolveProgramPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty entry, as in "/bin::/usr/bin", means the current directory. An unset PATH gives one
    // such entry.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // A name without a slash coming back unchanged means "not found", since a found candidate
  // contains one; RunCommandOutput relies on this.
  return name;
}

std::string MaskCommandSecrets(const std::vector<std::string>& argv, std::string text) {
  for (const auto& arg : argv) {
    if (!arg.starts_with(kUserFlag)) continue;
    size_t colon = arg.find(':', kUserFlag.size());
    // With "--user=bob:pw" each "pw" in the text becomes "***". An empty key is skipped, as there
    // is nothing to search for.
    if (colon == std::string::npos || colon + 1 == arg.size()) continue;
    std::string key = arg.substr(colon + 1);
    text = golang::ReplaceAll(text, key, "***");
  }
  return text;
}

std::string FormatCommandMasked(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ' ';
    const std::string& arg = argv[i];
    // The search starts after the flag, so "--user=bob:pw" prints as "--user=bob:***" and
    // "--user=bob" stays whole.
    size_t colon = arg.starts_with(kUserFlag) ? arg.find(':', kUserFlag.size()) : std::string::npos;
    out += colon == std::string::npos ? arg : arg.substr(0, colon + 1) + "***";
  }
  return out + "]";
}

CommandOutput RunCommandOutput(const Command& cmd) {
  CommandOutput result;
  if (cmd.argv.empty()) {
    result.error = PlainError("exec: no command");
    return result;
  }
  const std::string& name = cmd.argv[0];
  std::string path = ResolveProgramPath(name);
  if (name.find('/') == std::string::npos && path == name) {
    result.error = Errorf("exec: \"{}\": executable file not found in $PATH", name);
    return result;
  }

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipe ends out of other programs spawned meanwhile, where a stray write
  // end would delay end of file. The copies that dup2 makes as 1 and 2 do not inherit the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.error = Errorf("pipe: {}", base::ErrnoText(errno));
    return result;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.error = Errorf("pipe: {}", base::ErrnoText(errno));
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its stdin gets end of file at once instead of taking this process's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<char*> args;
  for (const auto& a : cmd.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or Drain would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.error = Errorf("fork/exec {}: {}", path, base::ErrnoText(rc));
    return result;
  }

  std::string out;
  std::string err;
  // Draining comes before waitpid, because a child blocked on a full pipe would never exit.
  Drain(out_pipe[0], err_pipe[0], out, err);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.stdout_text = Trimmed(out);
  result.stderr_text = Trimmed(err);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.error = Errorf("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result.error = Errorf("signal: {}", LowerFirst(strsignal(WTERMSIG(status))));
  }
  return result;
}

Result<void> RunCommand(const Command& cmd) {
  CommandOutput run = RunCommandOutput(cmd);
  if (!run.error) return {};
  const auto& argv = cmd.argv;
  // The outputs and the error text are masked too, since a program may echo its own arguments.
  log::Printf(
      "Failed to execute a command.\nCommand: {}\nStdout:\n----\n{}\n----\nStderr: "
      "\n----\n{}\n----\nError: {}",
      FormatCommandMasked(argv), MaskCommandSecrets(argv, run.stdout_text),
      MaskCommandSecrets(argv, run.stderr_text), MaskCommandSecrets(argv, run.error.Text()));
  // An empty argv reaches this point as the "no command" error, so argv[0] needs the guard.
  std::string path = argv.empty() ? std::string() : ResolveProgramPath(argv[0]);
  return std::unexpected(WithInternalf(Wrap(run.error, "failed to execute a system command"),
                                       "cmd: {}; stderr: {}", path,
                                       MaskCommandSecrets(argv, run.stderr_text)));
}

}  // namespace zarn::deployment
