/*
 * Runs a Python server as a child process and steers it over a separate control port. Start
 * launches it with paths inside a private folder, polls for the ready file and takes the ports,
 * URL, token and kubeconfig path from it. The control methods go through Control, which formats
 * the request, to Exchange, which opens a new connection for each call; Expect200 turns the answer
 * into a test assertion. The destructor stops the child.
 */
#include "support/kube_emulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/source.h"

namespace zarn::testing {
namespace {

using nlohmann::json;

// One HTTP/1.0 exchange with the control port: the server closes the connection after its
// answer, so the response is everything read until end of file.
std::pair<int, std::string> Exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {0, "socket failed"};
  // Limits each read to 30 s of silence, so a server that does not answer ends the read loop below
  // instead of hanging the test.
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return {0, "cannot connect to the emulator's control port"};
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string response;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) response.append(buf, n);
  close(fd);
  // "HTTP/1.1 200 OK\r\n...\r\n\r\nbody"
  size_t space = response.find(' ');
  size_t end = response.find("\r\n\r\n");
  // For an empty answer, or one cut off within its headers, the status is 0 and the raw text takes
  // the place of the body.
  if (space == std::string::npos || end == std::string::npos) return {0, response};
  // atoi starts after the first space and stops at the next, so "HTTP/1.1 200 OK" gives 200; end +
  // 4 steps over the "\r\n\r\n" that closes the headers.
  return {std::atoi(response.c_str() + space + 1), response.substr(end + 4)};
}

}  // namespace

std::unique_ptr<KubeEmulator> KubeEmulator::Start(const KubeEmulatorOptions& options) {
  // The constructor is private, which rules out make_unique. An early return below destroys emu,
  // which runs its destructor and removes the folder.
  std::unique_ptr<KubeEmulator> emu(new KubeEmulator());
  std::string ready = emu->dir_ / "ready.json";
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   "-B",
                                   SourcePath("tests/support/kube_emulator/kube_emulator.py"),
                                   "--port",
                                   "0",
                                   "--ready-file",
                                   ready,
                                   "--kubeconfig",
                                   emu->dir_ / "kubeconfig",
                                   "--termination-ms",
                                   std::to_string(options.termination_ms)};
  if (options.tls) {
    argv.push_back("--tls");
    argv.push_back(emu->dir_ / "pki");
  }
  if (options.auto_ready) argv.push_back("--auto-ready");
  if (!options.token.empty()) {
    argv.push_back("--token");
    argv.push_back(options.token);
  }
  ChildOptions child_options;
  child_options.stderr_path = emu->dir_ / "emulator.stderr";
  if (!emu->child_.Start(argv, child_options)) {
    ADD_FAILURE() << "cannot start the kube emulator: " << emu->child_.error();
    return nullptr;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(ready)) {
    // Polls without waiting. It comes before the deadline check, so an emulator that died is
    // reported with its exit status and not as a timeout.
    if (auto status = emu->child_.Wait(std::chrono::milliseconds(0))) {
      ADD_FAILURE() << "the kube emulator exited with status " << *status << ":\n"
                    << emu->child_.Stderr();
      return nullptr;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the kube emulator did not listen within 20 s:\n" << emu->child_.Stderr();
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string ready_text = ReadFile(ready);
  json info = json::parse(ready_text, nullptr, false);
  // contains is false for anything but an object, so valid JSON of another kind is refused here
  // too.
  if (info.is_discarded() || !info.contains("port")) {
    ADD_FAILURE() << "unreadable ready file of the kube emulator: " << ready_text;
    return nullptr;
  }
  emu->port_ = info["port"].get<int>();
  emu->control_port_ = info["control_port"].get<int>();
  emu->base_url_ = info["url"].get<std::string>();
  emu->token_ = info["token"].get<std::string>();
  emu->kubeconfig_ = info["kubeconfig"].get<std::string>();
  return emu;
}

// Stopped here, before the members are destroyed, so the child is told to end before dir_ removes
// the folder it works in.
KubeEmulator::~KubeEmulator() { child_.Stop(std::chrono::seconds(5)); }

std::pair<int, std::string> KubeEmulator::Control(const std::string& method, const std::string& op,
                                                  const std::string& json_body) {
  // HTTP/1.0 without keep-alive has the server close the connection after its answer, which is how
  // Exchange finds the end. Content-Length counts the bytes of the body and is 0 when there is
  // none.
  std::string request = method + " /_emulator/" + op +
                        " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Content-Length: " +
                        std::to_string(json_body.size()) + "\r\n\r\n" + json_body;
  return Exchange(control_port_, request);
}

::testing::AssertionResult KubeEmulator::Expect200(const std::string& method, const std::string& op,
                                                   const std::string& json_body) {
  auto [status, body] = Control(method, op, json_body);
  // Status 0, when no usable answer came, fails as well, with the text from Exchange as the body.
  // Returning the result lets the caller choose between EXPECT_TRUE and ASSERT_TRUE.
  if (status == 200) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "emulator control " << method << " " << op << " answered " << status << ": " << body;
}

::testing::AssertionResult KubeEmulator::MarkReady(const std::string& api_version,
                                                   const std::string& kind, const std::string& ns,
                                                   const std::string& name) {
  json body = {{"apiVersion", api_version}, {"kind", kind}, {"namespace", ns}, {"name", name}};
  return Expect200("POST", "ready", body.dump());
}

::testing::AssertionResult KubeEmulator::FailJob(const std::string& ns, const std::string& name) {
  json body = {{"apiVersion", "batch/v1"}, {"kind", "Job"}, {"namespace", ns}, {"name", name}};
  return Expect200("POST", "fail-job", body.dump());
}

::testing::AssertionResult KubeEmulator::SetAutoReady(bool on) {
  // The inner braces form a key and value pair, so this is the object {"enabled":true};
  // json{"enabled", on} would be an array.
  return Expect200("POST", "auto-ready", json{{"enabled", on}}.dump());
}

::testing::AssertionResult KubeEmulator::InjectError(const KubeFault& fault) {
  json body = {{"method", fault.method},     {"path", fault.path}, {"status", fault.status},
               {"delay_ms", fault.delay_ms}, {"drop", fault.drop}, {"count", fault.count}};
  // An unset body is left out of the request, which keeps it apart from an empty one, sent as "".
  if (fault.body) body["body"] = *fault.body;
  return Expect200("POST", "faults", body.dump());
}

::testing::AssertionResult KubeEmulator::ClearFaults() { return Expect200("DELETE", "faults", ""); }

std::vector<KubeRequest> KubeEmulator::Requests() {
  auto [status, body] = Control("GET", "requests");
  std::vector<KubeRequest> out;
  // Parsed without exceptions, since after a failed call the body may be plain text such as
  // "socket failed".
  json doc = json::parse(body, nullptr, false);
  // The list is empty after a failed call too; the test failure added here tells that apart from a
  // log without requests.
  if (status != 200 || doc.is_discarded()) {
    ADD_FAILURE() << "emulator request log: " << status << " " << body;
    return out;
  }
  for (const auto& r : doc["requests"]) {
    out.push_back({.method = r.value("method", ""),
                   .path = r.value("path", ""),
                   .query = r.value("query", ""),
                   .content_type = r.value("content_type", ""),
                   .accept = r.value("accept", ""),
                   .user_agent = r.value("user_agent", ""),
                   .auth = r.value("auth", ""),
                   .user = r.value("user", ""),
                   .body = r.value("body", "")});
  }
  return out;
}

::testing::AssertionResult KubeEmulator::ClearRequests() {
  return Expect200("DELETE", "requests", "");
}

::testing::AssertionResult KubeEmulator::Reset() { return Expect200("POST", "reset", ""); }

}  // namespace zarn::testing
