/*
 * Runs a private nginx for a test. Start writes a password file and a configuration under the
 * TempDir, spawns the server and polls its port until a connection succeeds. The port is chosen in
 * the constructor, so Url gives the same address before and after Start. The TempDir is held by
 * reference and must outlive the object.
 */
#include "support/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/source.h"

extern char** environ;

namespace zarn::testing {
namespace {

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

}  // namespace

Nginx::Nginx(const TempDir& dir) : dir_(dir), port_(FreePort()) {}

Nginx::~Nginx() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Nginx::Start() {
  auto hash = RunProcess({"openssl", "passwd", "-apr1", "secret"});
  if (hash.exit_status != 0) return "openssl passwd failed: " + hash.error + hash.err;
  WriteFile(dir_ / "htpasswd", "ann:" + hash.out);
  std::filesystem::create_directories(dir_ / "logs");
  std::string d = dir_.path();
  std::string temp = "client_body_temp_path " + d + "/client_body; proxy_temp_path " + d +
                     "/proxy; fastcgi_temp_path " + d + "/fastcgi; uwsgi_temp_path " + d +
                     "/uwsgi; scgi_temp_path " + d + "/scgi;";
  // nginx -V prints its configure arguments to standard error, hence the search in err. A build
  // without, say, the uwsgi module rejects uwsgi_temp_path as an unknown directive, so that
  // directive is cut out.
  auto version = RunProcess({"nginx", "-V"});
  if (!version.started) return "nginx is not installed: " + version.error;
  for (const char* m : {"fastcgi", "uwsgi", "scgi"}) {
    if (version.err.find(std::string("--without-http_") + m + "_module") != std::string::npos) {
      // Must match the text put in temp above character for character: if find gave npos, erase
      // would throw std::out_of_range.
      std::string directive = std::string(m) + "_temp_path " + d + "/" + m + ";";
      temp.erase(temp.find(directive), directive.size());
    }
  }
  // Without a daemon or master process, the spawned process is the server itself, so the
  // destructor's SIGTERM and waitpid on pid_ reach it.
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
      // waitpid has already reaped the child; clearing pid_ keeps the destructor from signalling a
      // process that reuses the number.
      pid_ = 0;
      return "nginx exited: " + ReadFile(dir_ / "logs/error.log");
    }
    // pid_ stays set here, so the destructor still stops the silent server.
    if (std::chrono::steady_clock::now() > deadline) return "nginx did not listen in 10 s";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

std::string Nginx::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace zarn::testing
