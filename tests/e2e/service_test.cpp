// The service binary, started as a process on a free loopback port.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/source.h"
#include "unit/platform/http/http_test_util.h"

namespace zarn {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;

// The service as a child process with its standard error in a file. Stopped by its process id.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& listen_address, const std::filesystem::path& stderr_path) {
    std::string binary = testing::BinaryPath("bin/zarn-deployment-service");
    if (!std::filesystem::exists(binary)) {
      ADD_FAILURE() << binary << " is missing; build the zarn-deployment-service target";
      return;
    }
    testing::ChildOptions options;
    options.env = {"ZARN_DEPLOYMENT_SERVICE_LISTEN_ADDRESS=" + listen_address};
    options.stderr_path = stderr_path;
    if (!child_.Start({binary}, options)) ADD_FAILURE() << child_.error();
  }

  // The exit status once the process has ended within `deadline`, else nothing.
  std::optional<int> WaitExit(std::chrono::milliseconds deadline) { return child_.Wait(deadline); }

  // Waits until the port takes connections, failing if the process ends first.
  bool WaitReady(int port) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (child_.pid() <= 0 || WaitExit(0ms)) return false;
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

  void Terminate() { child_.Signal(SIGTERM); }

  std::string Stderr() const { return child_.Stderr(); }

 private:
  testing::ChildProcess child_;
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
