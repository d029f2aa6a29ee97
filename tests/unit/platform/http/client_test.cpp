/*
 * Runs the HTTP client against a scripted server on loopback TCP or a Unix socket, checking both
 * the client's results and the exact bytes it put on the wire. The server accepts on one thread
 * and gives each connection its own, which reads a request, records it and sends the scripted
 * answer, over and over. These threads watch one stop flag, so destroying the server ends them. A
 * request is recorded before it is answered, so once Send has returned an answer the test can
 * inspect that request without waiting.
 */
#include "platform/http/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarn::http {
namespace {

// A scripted server on a raw socket: it reads each request whole (Content-Length or chunked
// body), records its bytes and answers what `respond` returns for it. An answer "STALL:<head>"
// sends the head and a few body bytes, then nothing until the server stops.
class ScriptServer {
 public:
  using Respond = std::function<std::string(const std::string& request)>;

  // The socket is bound and listening before the accept thread starts, so a client may connect as
  // soon as the constructor returns; the kernel queues it until accept runs.
  explicit ScriptServer(Respond respond, std::string unix_path = "")
      : respond_(std::move(respond)), unix_path_(std::move(unix_path)) {
    if (unix_path_.empty()) {
      listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      // The port in the zeroed address was 0, which makes bind pick a free one; getsockname reads
      // back the choice.
      socklen_t len = sizeof addr;
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    } else {
      listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // The path must fit sun_path with its terminator, since snprintf would cut a longer one and
      // the socket would get another name.
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", unix_path_.c_str());
      EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ::listen(listener_, 16);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~ScriptServer() {
    // The order matters: the flag lets the loops end, and joining the accept thread first means
    // nothing appends to conn_threads_ while it is walked. The listener is closed last because the
    // accept thread polls it.
    stop_ = true;
    accept_thread_.join();
    for (auto& t : conn_threads_) t.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Counts connections ever accepted, not those still open.
  int connections() const { return accepted_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // Polls in 50 ms slices so that a silent peer cannot keep a thread from noticing stop_. A
  // hang-up also counts as readable; the recv that follows then reports it.
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void AcceptLoop() {
    while (WaitReadable(listener_)) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      // Counted before the connection is served, so a client that has its answer is already
      // included.
      ++accepted_;
      conn_threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Reads one request into `request`; false when the peer closed.
  bool ReadRequest(int fd, std::string& buffered, std::string& request) {
    auto fill = [&] {
      if (!WaitReadable(fd)) return false;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      buffered.append(buf, static_cast<size_t>(n));
      return true;
    };
    size_t head_end;
    // Searches from the start after each read, so a blank line split across two reads is still
    // found.
    while ((head_end = buffered.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    std::string head = buffered.substr(0, head_end + 4);
    size_t body_len = 0;
    if (size_t cl = head.find("Content-Length: "); cl != std::string::npos) {
      // 16 is the length of "Content-Length: "; stoul stops at the CR after the digits. The match
      // is case-sensitive.
      body_len = std::stoul(head.substr(cl + 16));
      while (buffered.size() < head.size() + body_len) {
        if (!fill()) return false;
      }
    } else if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      // The search starts two bytes before the head ends, so that the head's last CRLF can serve
      // as the leading one when the body is just the final chunk. Until the loop ends, body_len
      // holds a position in the buffer, not a length.
      while ((body_len = buffered.find("\r\n0\r\n\r\n", head.size() - 2)) == std::string::npos) {
        if (!fill()) return false;
      }
      // Turns the position into a length; 7 is the size of the end marker. With a 50-byte head and
      // the body "3\r\nabc\r\n0\r\n\r\n", the marker is found at 56, and 56 + 7 - 50 gives 13.
      body_len = body_len + 7 - head.size();
    }
    request = buffered.substr(0, head.size() + body_len);
    // Bytes past this request stay in the buffer as the start of the next one.
    buffered.erase(0, request.size());
    return true;
  }

  void Serve(int fd) {
    std::string buffered;
    std::string request;
    while (ReadRequest(fd, buffered, request)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
      }
      // Called without the lock, possibly from several connection threads at once, so a respond
      // function must not change shared state unguarded.
      std::string answer = respond_(request);
      // Holding the socket open after the partial answer is what makes the client see silence;
      // closing it would look like a cut-off body instead.
      if (answer.starts_with("STALL:")) {
        answer.erase(0, 6);
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
      }
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  Respond respond_;
  std::string unix_path_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  std::vector<std::thread> conn_threads_;  // touched by the accept thread only until join
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
};

// Each extra header must bring its own CRLF, because the one added after them is the blank line
// that ends the head.
std::string Ok(std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

TEST(HttpClientTest, ReusesOneConnectionForRequestsInTurn) {
  ScriptServer server([](const std::string&) { return Ok("hi", "X-Thing: a b \r\n"); });
  Client client;
  for (int i = 0; i < 3; ++i) {
    auto r = client.Send({.url = server.url("/n")});
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->status_text, "200 OK");
    EXPECT_EQ(r->headers.Get("x-thing"), "a b");
    EXPECT_EQ(r->body, "hi");
  }
  // One accept for three answers shows that the client kept the connection.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClientTest, SendsBodiesAsAsked) {
  ScriptServer server([](const std::string&) { return Ok(""); });
  Client client(ClientOptions{.user_agent = "agent/1"});
  std::vector<std::string> chunks = {"abc", "de"};
  size_t next = 0;
  ASSERT_TRUE(client.Send({.method = "PUT", .url = server.url("/fixed"), .body = "12345"}));
  ASSERT_TRUE(client.Send({.method = "DELETE", .url = server.url("/none")}));
  ASSERT_TRUE(client.Send({.method = "POST",
                           .url = server.url("/stream"),
                           .body_reader = [&](char* buf, size_t size) -> Result<size_t> {
                             // Returning 0 ends the body; until then each call hands over one
                             // piece.
                             if (next == chunks.size()) return 0;
                             std::string c = chunks[next++];
                             EXPECT_LE(c.size(), size);
                             c.copy(buf, c.size());
                             return c.size();
                           }}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].starts_with("PUT /fixed HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("User-Agent: agent/1\r\n"), std::string::npos);
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n12345"));
  EXPECT_TRUE(requests[1].starts_with("DELETE /none HTTP/1.1\r\n"));
  EXPECT_EQ(requests[1].find("Content-Length"), std::string::npos);
  EXPECT_TRUE(requests[2].starts_with("POST /stream HTTP/1.1\r\n"));
  // Each piece from the reader travels as its own chunk, with its size in front: "abc" becomes
  // "3\r\nabc\r\n".
  EXPECT_TRUE(requests[2].ends_with("\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")) << requests[2];
  // The server answers only after the whole body, so a client that waited for an interim go-ahead
  // would be held up.
  for (const std::string& r : requests) EXPECT_EQ(r.find("Expect:"), std::string::npos) << r;
}

TEST(HttpClientTest, FollowsRedirectsAsAStandardClient) {
  ScriptServer server([](const std::string& req) -> std::string {
    if (req.find(" /see-other ") != std::string::npos)
      return "HTTP/1.1 303 See Other\r\nLocation: /target\r\nContent-Length: 0\r\n\r\n";
    if (req.find(" /temporary ") != std::string::npos)
      return "HTTP/1.1 307 Temporary Redirect\r\nLocation: /target\r\nContent-Length: 0\r\n\r\n";
    if (req.find(" /loop ") != std::string::npos)
      return "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n";
    // Echoes the request's method, so the body returned after a redirect tells which method
    // reached the target.
    return Ok(req.substr(0, req.find(' ')));
  });
  Client follow(ClientOptions{.follow_redirects = true, .max_redirects = 3});
  auto r = follow.Send({.method = "POST", .url = server.url("/see-other"), .body = "x"});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // A 303 turns the POST into a GET, while the 307 below keeps the method and sends the body
  // again.
  EXPECT_EQ(r->body, "GET");
  r = follow.Send({.method = "POST", .url = server.url("/temporary"), .body = "x"});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->body, "POST");
  EXPECT_TRUE(server.requests().back().ends_with("\r\n\r\nx"));
  r = follow.Send({.url = server.url("/loop")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, FailureKind::kTooManyRedirects);

  // With default options a redirect is an ordinary result, and its Location is passed on as
  // received.
  Client stay;
  r = stay.Send({.url = server.url("/loop")});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.Get("Location"), "/loop");
}

TEST(HttpClientTest, FailuresAreTyped) {
  ScriptServer server([](const std::string& req) -> std::string {
    if (req.find(" /stall ") != std::string::npos)
      return "STALL:HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
    return Ok(std::string(64, 'x'));
  });
  struct Case {
    std::string name;
    ClientOptions options;
    ClientRequest request;
    BodySink sink;
    FailureKind kind;
    // The status of the answer when its head had arrived before the failure, else 0.
    long status;
  };
  int closed_port = 0;
  {
    // Leaving the scope destroys this server and closes its listener, so connecting to its port is
    // refused.
    ScriptServer gone([](const std::string&) { return std::string(); });
    closed_port = gone.port();
  }
  // The server's plain body is 64 bytes, one over the cap of 63. The stalled and timed-out cases
  // ask for the same answer, 10 bytes of a promised 100; the options alone decide which limit
  // fires and thus which kind is reported.
  std::vector<Case> cases = {
      {"body over the cap",
       {.max_body_bytes = 63},
       {.url = server.url()},
       {},
       FailureKind::kBodyTooLarge,
       200},
      {"sink refuses",
       {},
       {.url = server.url()},
       [](const ClientResponse&, std::string_view) { return false; },
       FailureKind::kSinkFailed,
       200},
      {"stalled body",
       {.stall_bytes_per_second = 1, .stall_seconds = 1},
       {.url = server.url("/stall")},
       {},
       FailureKind::kStalled,
       200},
      {"total time-out",
       {.total_timeout_ms = 300},
       {.url = server.url("/stall")},
       {},
       FailureKind::kTimeout,
       200},
      {"connection refused",
       {},
       {.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"},
       {},
       FailureKind::kConnect,
       0},
      {"scheme not spoken", {}, {.url = "ftp://127.0.0.1/x"}, {}, FailureKind::kUrl, 0},
      {"reader fails",
       {},
       {.method = "POST",
        .url = server.url(),
        .body_reader = [](char*, size_t) -> Result<size_t> {
          return std::unexpected(PlainError("disk gone"));
        }},
       {},
       FailureKind::kReadFailed,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.options);
    auto r = client.Send(c.request, c.sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_FALSE(r.error().text.empty());
    // The reader's own error must survive as the cause beneath the client's error.
    if (c.kind == FailureKind::kReadFailed) {
      EXPECT_EQ(r.error().cause.Text(), "disk gone");
    }
  }
}

TEST(HttpClientTest, SpeaksOverAUnixSocket) {
  // The process id keeps test processes running at the same time from sharing a socket path.
  std::string path = (std::filesystem::temp_directory_path() /
                      ("zarn-client-" + std::to_string(::getpid()) + ".sock"))
                         .string();
  // Binding fails if the path exists, and closing a Unix socket leaves its file behind, hence a
  // removal before and after.
  std::filesystem::remove(path);
  {
    ScriptServer server([](const std::string& req) { return Ok(req.substr(0, req.find('\r'))); },
                        path);
    Client client(ClientOptions{.unix_socket = path});
    // The connection goes to the socket path; the URL supplies the request target, which the
    // server echoes as part of the request line.
    auto r = client.Send({.url = "http://localhost/v1.47/_ping?a=b"});
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->body, "GET /v1.47/_ping?a=b HTTP/1.1");
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace zarn::http
