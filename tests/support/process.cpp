/*
 * Starts programs with posix_spawnp in two ways that share Spawn and Environment. RunProcess is
 * synchronous: it connects three pipes, moves data with poll until both outputs close or time runs
 * out, then reaps the child. ChildProcess keeps a child in the background with standard error in a
 * file, and caches its status in status_ once reaped, so that waitpid and kill are not used on a
 * pid that is gone. FreePort finds a port for servers started this way.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "support/source.h"

extern char** environ;

namespace zarn::testing {
namespace {

// Owns both ends of a pipe. An end closed early must be set to -1, or the destructor would close
// the number again after it may have been reused.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { CloseAll(); }
  void CloseAll() {
    for (int& f : fd) {
      if (f >= 0) ::close(f);
      f = -1;
    }
  }
};

std::vector<std::string> Environment(const std::vector<std::string>& set,
                                     const std::vector<std::string>& unset) {
  // Keyed by name so that a later entry replaces an earlier one. Removals come before additions: a
  // name in both unset and set ends up set.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry;
  }
  for (const std::string& name : unset) env.erase(name);
  for (const std::string& entry : set) env[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> out;
  for (auto& [name, entry] : env) out.push_back(std::move(entry));
  return out;
}

// Starts argv with the given file actions (which it destroys) and environment changes, in cwd
// when set. Returns the child's pid, or -1 with `error` set.
pid_t Spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions,
            const std::vector<std::string>& env_set, const std::vector<std::string>& env_unset,
            const std::string& cwd, std::string* error) {
  // File actions run in the order added, so this chdir comes after the caller's redirections, and
  // a relative stderr_path is still resolved from the test's own folder.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(actions, cwd.c_str());
  std::vector<std::string> args = argv;
  // These pointers refer to the strings in args, which must stay unchanged until the spawn; env
  // and c_env work the same way.
  std::vector<char*> c_args;
  for (std::string& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  std::vector<std::string> env = Environment(env_set, env_unset);
  std::vector<char*> c_env;
  for (std::string& e : env) c_env.push_back(e.data());
  c_env.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, so rc is what strerror gets.
  int rc = posix_spawnp(&pid, args[0].c_str(), actions, nullptr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(actions);
  if (rc != 0) {
    *error = "cannot start " + args[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult r;
  if (argv.empty()) {
    r.error = "no program given";
    return r;
  }
  Pipe in, out, err;
  // With O_CLOEXEC the child keeps just the copies made by dup2. If it inherited the write end of
  // its own standard input, it would never see end of file there.
  if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 ||
      ::pipe2(err.fd, O_CLOEXEC) != 0) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  pid_t pid = Spawn(argv, &actions, options.env, options.unset_env, options.cwd, &r.error);
  if (pid < 0) return r;
  r.started = true;
  ::close(in.fd[0]);
  in.fd[0] = -1;
  ::close(out.fd[1]);
  // As long as the parent held this write end, read could not report end of file and the loop
  // below would run until the time-out.
  out.fd[1] = -1;
  ::close(err.fd[1]);
  err.fd[1] = -1;
  // poll promises room for some bytes, not for the whole remaining text, so a blocking write could
  // stall here while the child waits for its output to be read.
  for (int fd : {in.fd[1], out.fd[0], err.fd[0]}) ::fcntl(fd, F_SETFL, O_NONBLOCK);

  // Feed stdin and drain stdout and stderr together, so that neither side can block the other.
  size_t written = 0;
  // With nothing to send, closing at once gives the child an immediate end of file.
  if (options.stdin_text.empty()) {
    ::close(in.fd[1]);
    in.fd[1] = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      // The output read so far is kept, and the waitpid below still reaps the child. After the
      // kill, term_signal is normally 9 and exit_status stays -1.
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
    if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
    // The cap keeps the value within int; with 60000 ms left, poll wakes after at most 1000 ms and
    // the deadline is checked again.
    int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    // After EINTR the revents fields still hold the zeros set above, so the loop below skips them
    // and polling starts afresh.
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == in.fd[1]) {
        ssize_t w =
            ::write(fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A lasting write error counts as everything written, so the next check closes the pipe
        // and the loop goes on draining output.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = options.stdin_text.size();
        if (written == options.stdin_text.size()) {
          ::close(in.fd[1]);
          in.fd[1] = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        (fd == out.fd[0] ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The reference changes the Pipe's own member, which the loop condition and the destructor
        // both look at.
        int& slot = fd == out.fd[0] ? out.fd[0] : err.fd[0];
        ::close(slot);
        slot = -1;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

ChildProcess::~ChildProcess() {
  (void)Stop();
  if (own_stderr_) std::remove(stderr_path_.c_str());
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const ChildOptions& options) {
  // A child whose status is known has been reaped, so the object can be used for another one.
  if (pid_ > 0 && !status_) {
    error_ = "a child is already running";
    return false;
  }
  if (argv.empty()) {
    error_ = "no program given";
    return false;
  }
  // Removes the temporary file of an earlier run before its path is overwritten.
  if (own_stderr_) std::remove(stderr_path_.c_str());
  own_stderr_ = options.stderr_path.empty();
  stderr_path_ = options.stderr_path;
  if (own_stderr_) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "zarn-child-stderr-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
      error_ = std::string("mkstemp: ") + std::strerror(errno);
      // No file was made, so the destructor must have nothing to remove.
      own_stderr_ = false;
      return false;
    }
    ::close(fd);
    stderr_path_ = tmpl;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = Spawn(argv, &actions, options.env, options.unset_env, options.cwd, &error_);
  if (pid < 0) {
    pid_ = -1;
    return false;
  }
  pid_ = pid;
  // Otherwise Wait would return the previous child's status at once.
  status_.reset();
  error_.clear();
  return true;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0 && !status_) {
    int status = 0;
    // Runs before the deadline check, so a timeout of 0 still looks once.
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child ended by SIGKILL gives 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void ChildProcess::Signal(int signal) {
  // The guard matters: kill with -1 would signal every process the user may signal, and a reaped
  // pid may belong to another process.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || status_) return status_;
  Signal(SIGTERM);
  if (Wait(grace)) return status_;
  Signal(SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught or ignored, so this wait has no time limit.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

std::string ChildProcess::Stderr() const {
  return stderr_path_.empty() ? "" : ReadFile(stderr_path_);
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which makes the kernel pick a free one; getsockname then reads it
  // back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace zarn::testing
