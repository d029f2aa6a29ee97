// The service binary, started as a process on a free loopback port.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "unit/platform/http/http_test_util.h"

extern char** environ;

namespace zarn {
namespace {

using namespace std::chrono_literals;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The service as a child process with its standard error in a file. Stopped by its process id.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& listen_address, const std::filesystem::path& stderr_path)
      : stderr_path_(stderr_path) {
    const char* dir = std::getenv("ZARN_BINARY_DIR");
    if (dir == nullptr) {
      ADD_FAILURE() << "ZARN_BINARY_DIR is not set (run through ctest)";
      return;
    }
    std::string binary = std::string(dir) + "/bin/zarn-deployment-service";
    if (!std::filesystem::exists(binary)) {
      ADD_FAILURE() << binary << " is missing; build the zarn-deployment-service target";
      return;
    }
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("ZARN_DEPLOYMENT_SERVICE_LISTEN_ADDRESS=")) {
        env_text.emplace_back(*e);
      }
    }
    env_text.push_back("ZARN_DEPLOYMENT_SERVICE_LISTEN_ADDRESS=" + listen_address);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {binary.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "spawn " << binary << ": " << std::strerror(rc);
      pid_ = -1;
    }
  }
  ~ServiceProcess() {
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status once the process has ended within `deadline`, else nothing.
  std::optional<int> WaitExit(std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (pid_ > 0 && !exit_status_) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(10ms);
    }
    return exit_status_;
  }

  // Waits until the port takes connections, failing if the process ends first.
  bool WaitReady(int port) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (WaitExit(0ms)) return false;
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void Terminate() {
    if (pid_ > 0 && !exit_status_) ::kill(pid_, SIGTERM);
  }

  std::string Stderr() const { return ReadFile(stderr_path_); }

 private:
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("e2e-service-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ServiceTest, ServesTheIndexAndASecondInstanceOnThePortExitsWithStatus1) {
  int port = FreePort();
  std::string address = "127.0.0.1:" + std::to_string(port);
  ServiceProcess first(address, dir_ / "first.err");
  ASSERT_TRUE(first.WaitReady(port)) << first.Stderr();

  auto index = testing::Exchange(port, "GET /api/v2/ HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "\"index\"\n");
  EXPECT_EQ(index.headers.Get("Content-Type"), "application/json; charset=UTF-8");
  auto redirect = testing::Exchange(port, "GET /api/v2 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.Get("Location"), "/api/v2/");

  ServiceProcess second(address, dir_ / "second.err");
  EXPECT_EQ(second.WaitExit(10s), std::optional<int>(1)) << second.Stderr();
  std::string err = second.Stderr();
  EXPECT_NE(err.find(" Server started\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" listen tcp " + address + ": bind: address already in use\n"),
            std::string::npos)
      << err;

  // The first one is not disturbed, and the index route is not logged.
  EXPECT_EQ(testing::Exchange(port, "GET /api/v2/ HTTP/1.1\r\nHost: t\r\n\r\n").body,
            "\"index\"\n");
  first.Terminate();
  EXPECT_TRUE(first.WaitExit(10s));
  std::string first_err = first.Stderr();
  EXPECT_TRUE(
      std::regex_match(first_err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Server started\n)")))
      << first_err;
}

}  // namespace
}  // namespace zarn
