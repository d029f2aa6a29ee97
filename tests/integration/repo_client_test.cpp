// The repository client against a real nginx on loopback: basic auth, the error statuses, a
// redirect loop and a transfer that stalls part-way.

#include "platform/helm/repo_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/fixture.h"
#include "support/process.h"
#include "support/source.h"

extern char** environ;

namespace zarn::helm {
namespace {

using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;
using testing::WriteFile;

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// nginx with a private configuration, prefix and temporary folders, serving <dir>/www with basic
// auth (user "ann", password "secret"). Stopped by its process id.
class Nginx {
 public:
  explicit Nginx(const TempDir& dir) : dir_(dir), port_(FreePort()) {}
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Empty on success, else why nginx did not start.
  std::string Start() {
    auto hash = RunProcess({"openssl", "passwd", "-apr1", "secret"});
    if (hash.exit_status != 0) return "openssl passwd failed: " + hash.error + hash.err;
    WriteFile(dir_ / "htpasswd", "ann:" + hash.out);
    std::filesystem::create_directories(dir_ / "logs");
    std::string d = dir_.path();
    std::string temp = "client_body_temp_path " + d + "/client_body; proxy_temp_path " + d +
                       "/proxy; fastcgi_temp_path " + d + "/fastcgi; uwsgi_temp_path " + d +
                       "/uwsgi; scgi_temp_path " + d + "/scgi;";
    auto version = RunProcess({"nginx", "-V"});
    if (!version.started) return "nginx is not installed: " + version.error;
    for (const char* m : {"fastcgi", "uwsgi", "scgi"}) {
      if (version.err.find(std::string("--without-http_") + m + "_module") != std::string::npos) {
        std::string directive = std::string(m) + "_temp_path " + d + "/" + m + ";";
        temp.erase(temp.find(directive), directive.size());
      }
    }
    WriteFile(dir_ / "nginx.conf", R"(daemon off;
master_process off;
worker_processes 1;
pid )" + d + R"(/nginx.pid;
error_log )" + d + R"(/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  )" + temp + R"(
  server {
    listen 127.0.0.1:)" + std::to_string(port_) +
                                       R"(;
    root )" + d + R"(/www;
    auth_basic "charts";
    auth_basic_user_file )" + d + R"(/htpasswd;
    location /broken/ { return 500; }
    location /loop/ { return 302 /loop/index.yaml; }
    location /slow/ { limit_rate_after 1000; limit_rate 20; }
  }
}
)");
    std::vector<std::string> args = {
        "nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/logs/error.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      return "cannot run nginx";
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Accepts(port_)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return "nginx exited: " + ReadFile(dir_ / "logs/error.log");
      }
      if (std::chrono::steady_clock::now() > deadline) return "nginx did not listen in 10 s";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  const TempDir& dir_;
  int port_;
  pid_t pid_ = 0;
};

class RepoClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "www/charts/index.yaml", kIndex);
    WriteFile(dir_ / "www/charts/web-1.2.0.tgz", "archive bytes of web 1.2.0");
    WriteFile(dir_ / "www/slow/index.yaml", std::string(200'000, '#'));
    std::string why = nginx_.Start();
    ASSERT_TRUE(why.empty()) << why;
  }

  RepoClient Client(const std::string& path, const std::string& password = "secret",
                    FetchLimits limits = {}) {
    return RepoClient(
        RepoEntry{
            .name = "stable", .url = nginx_.Url(path), .username = "ann", .password = password},
        limits);
  }

  static constexpr const char* kIndex = R"(apiVersion: v1
entries:
  web:
  - name: web
    version: 1.2.0
    urls: [web-1.2.0.tgz]
  - name: web
    version: 1.1.0
    urls: [web-1.1.0.tgz]
)";
  TempDir dir_;
  Nginx nginx_{dir_};
};

TEST_F(RepoClientTest, DownloadsTheIndexAndAChartIntoTheCache) {
  RepoClient client = Client("/charts");
  std::string cache = dir_ / "cache";
  auto index = client.DownloadIndexFile(cache);
  ASSERT_TRUE(index.has_value()) << index.error().Text();
  EXPECT_EQ(ReadFile(cache + "/stable-index.yaml"), kIndex);
  EXPECT_EQ(ReadFile(cache + "/stable-charts.txt"), "web\n");

  auto chart = index->Get("web", "");
  ASSERT_TRUE(chart.has_value()) << chart.error().Text();
  auto path = client.DownloadChart((*chart)->urls[0], cache);
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, cache + "/web-1.2.0.tgz");
  EXPECT_EQ(ReadFile(*path), "archive bytes of web 1.2.0");

  // A failed download leaves the cached file as it was and no partial file behind.
  auto missing = client.DownloadChart("web-1.1.0.tgz", cache);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "failed to fetch " + nginx_.Url("/charts/web-1.1.0.tgz") + " : 404 Not Found");
  EXPECT_FALSE(std::filesystem::exists(cache + "/web-1.1.0.tgz"));
  EXPECT_FALSE(std::filesystem::exists(cache + "/web-1.1.0.tgz.part"));
}

TEST_F(RepoClientTest, FailuresLeaveTheCachedIndexAlone) {
  std::string cache = dir_ / "cache";
  ASSERT_TRUE(Client("/charts").DownloadIndexFile(cache).has_value());
  FetchLimits small;
  small.max_body_bytes = 50;
  struct Case {
    const char* name;
    RepoClient client;
    std::string error;
  } cases[] = {
      {"wrong password", Client("/charts", "wrong"),
       "failed to fetch " + nginx_.Url("/charts/index.yaml") + " : 401 Unauthorized"},
      {"not found", Client("/none"),
       "failed to fetch " + nginx_.Url("/none/index.yaml") + " : 404 Not Found"},
      {"server error", Client("/broken"),
       "failed to fetch " + nginx_.Url("/broken/index.yaml") + " : 500 Internal Server Error"},
      {"redirect loop", Client("/loop"),
       "Get \"" + nginx_.Url("/loop/index.yaml") + "\": stopped after 10 redirects"},
      {"body too big", Client("/charts", "secret", small),
       "Get \"" + nginx_.Url("/charts/index.yaml") + "\": response body exceeds 50 bytes"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = c.client.DownloadIndexFile(cache);
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().Text(), c.error);
    EXPECT_EQ(ReadFile(cache + "/stable-index.yaml"), kIndex);
  }
}

TEST_F(RepoClientTest, AbandonsAStalledTransfer) {
  // nginx sends 1000 bytes at once, then 20 bytes a second: under the 200 bytes a second the
  // client wants for 1 s.
  FetchLimits limits;
  limits.stall_seconds = 1;
  limits.stall_bytes_per_second = 200;
  auto start = std::chrono::steady_clock::now();
  auto body = Client("/slow", "secret", limits).Fetch(nginx_.Url("/slow/index.yaml"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().Text(), "Get \"" + nginx_.Url("/slow/index.yaml") +
                                     "\": the transfer stalled (under 200 bytes/s for 1 s)");
  // Far less than the 10,000 s the whole body would take.
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(RepoClientTest, SendsCredentialsOnlyToTheRepositoryHost) {
  // The same server under another host name is another origin: no credentials, so 401.
  RepoClient client = Client("/charts");
  std::string other = nginx_.Url("/charts/index.yaml");
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  auto body = client.Fetch(other);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().Text(), "failed to fetch " + other + " : 401 Unauthorized");
}

}  // namespace
}  // namespace zarn::helm
