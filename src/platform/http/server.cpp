#include "platform/http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "platform/golang/strings.h"

namespace zarn::http {
namespace {

constexpr size_t kMaxThreads = 1024;
constexpr size_t kKeptThreads = 8;
constexpr auto kThreadIdleExit = std::chrono::seconds(60);
constexpr time_t kStallTimeoutSeconds = 60;
constexpr size_t kKeepAliveMaxRequests = 1000000;

// One thread per connection, reused: httplib keeps a connection on its thread for as long as it
// is kept alive, so a fixed pool would let a few idle clients starve the others.
class ConnectionPool : public httplib::TaskQueue {
 public:
  ConnectionPool() : state_(std::make_shared<State>()) {}

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->jobs.push_back(std::move(fn));
    if (state_->idle >= state_->jobs.size() || state_->threads >= kMaxThreads) {
      state_->cv.notify_one();
      return;
    }
    ++state_->threads;
    try {
      std::thread([state = state_] { Work(state); }).detach();
    } catch (const std::system_error&) {
      // Out of threads: the job waits for a running one.
      --state_->threads;
      state_->cv.notify_one();
    }
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->shutdown = true;
    state_->cv.notify_all();
    state_->done.wait(lock, [&] { return state_->threads == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;    // jobs or shutdown
    std::condition_variable done;  // a thread ended
    std::deque<std::function<void()>> jobs;
    size_t threads = 0;
    size_t idle = 0;
    bool shutdown = false;
  };

  // Threads hold the state by shared pointer: the last one may still be unwinding when the
  // pool object is gone.
  static void Work(std::shared_ptr<State> s) {
    std::unique_lock<std::mutex> lock(s->mu);
    while (true) {
      if (!s->jobs.empty()) {
        std::function<void()> fn = std::move(s->jobs.front());
        s->jobs.pop_front();
        lock.unlock();
        fn();
        fn = nullptr;
        lock.lock();
        continue;
      }
      if (s->shutdown) break;
      ++s->idle;
      bool woken =
          s->cv.wait_for(lock, kThreadIdleExit, [&] { return !s->jobs.empty() || s->shutdown; });
      --s->idle;
      if (!woken && s->threads > kKeptThreads) break;
    }
    --s->threads;
    s->done.notify_all();
  }

  std::shared_ptr<State> state_;
};

// Request line and headers may use this much, like Go's default (1 MiB plus slack).
constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;
constexpr size_t kReadBuffer = 64 << 10;
constexpr size_t kWriteBuffer = 16 << 10;
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// One client connection as httplib reads and writes it. Compared with httplib's own socket
// stream it reads ahead in large pieces, caps the bytes a request may spend before its handler
// starts (httplib caps a single header line, not their number), and keeps writing to a client
// that has shut down its sending side. Small writes (httplib writes the status line and headers
// apart from the body) are gathered and sent before the stream next waits for input or ends.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, int read_timeout_ms, int write_timeout_ms)
      : sock_(sock), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

  bool is_readable() const override { return begin_ < end_ || Poll(POLLIN, read_timeout_ms_); }
  bool is_writable() const override { return Poll(POLLOUT, write_timeout_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!Flush()) return -1;
      size_t want = kReadBuffer;
      if (limited_) {
        if (budget_ == 0) return 0;  // ends the request line or headers: httplib answers 400
        want = std::min(want, budget_);
      }
      if (!Poll(POLLIN, read_timeout_ms_)) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buffer_, want, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
      if (limited_) budget_ -= end_;
    }
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (broken_) return -1;
    if (out_.size() + size <= kWriteBuffer) {
      out_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!Flush()) return -1;
    if (size < kWriteBuffer) {
      out_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    return Send(ptr, size) ? static_cast<ssize_t>(size) : -1;
  }

  // Sends what write() gathered. False when the connection is broken.
  bool Flush() {
    if (broken_) return false;
    if (out_.empty()) return true;
    bool sent = Send(out_.data(), out_.size());
    out_.clear();
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      Describe(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      Describe(addr, ip, port);
  }
  socket_t socket() const override { return sock_; }

  // Waits for the first byte of the next request, up to the keep-alive time-out. False when
  // the time runs out, the client closes, or `stopping` says so.
  bool WaitForRequest(int timeout_ms, const std::function<bool()>& stopping) {
    if (!Flush()) return false;
    if (begin_ < end_) return true;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!stopping()) {
      if (Poll(POLLIN, 100)) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
    }
    return false;
  }

  // A new request: its line and headers get the header budget.
  void BeginRequest() {
    limited_ = true;
    budget_ = kMaxHeaderBytes;
    close_ = false;
  }
  // The handler has started: the body is not limited here.
  void EndHeaders() { limited_ = false; }
  // The connection ends after the current answer.
  void CloseAfterResponse() { close_ = true; }
  bool close_requested() const { return close_; }

 private:
  bool Send(const char* data, size_t size) {
    while (size > 0) {
      if (!Poll(POLLOUT, write_timeout_ms_)) {
        broken_ = true;
        return false;
      }
      ssize_t n = ::send(sock_, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken_ = true;
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // True when the socket is ready (or in error, which the next call reports).
  bool Poll(short events, int timeout_ms) const {
    pollfd p{sock_, events, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
  }

  static void Describe(const sockaddr_storage& addr, std::string& ip, int& port) {
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, host, sizeof host,
                      serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(serv);
    }
  }

  socket_t sock_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  char buffer_[kReadBuffer];
  size_t begin_ = 0;
  size_t end_ = 0;
  bool limited_ = false;
  size_t budget_ = 0;
  bool close_ = false;
  std::string out_;
  bool broken_ = false;
};

// The connection served on this thread (connections never change threads).
thread_local ConnectionStream* t_connection = nullptr;

// Headers httplib adds to requests itself.
bool IsInjectedHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

bool IsChunked(const httplib::Request& req) {
  return golang::EqualFoldASCII(req.get_header_value("Transfer-Encoding"), "chunked");
}

// Content-Length as Go accepts it: digits only, all copies equal.
bool ValidContentLength(const httplib::Request& req) {
  size_t count = req.get_header_value_count("Content-Length");
  if (count == 0) return true;
  std::string first = req.get_header_value("Content-Length");
  if (first.empty() || first.find_first_not_of("0123456789") != std::string::npos) return false;
  for (size_t i = 1; i < count; ++i) {
    if (req.get_header_value("Content-Length", i) != first) return false;
  }
  return true;
}

// The body of an httplib request, read through its ContentReader (absent for GET, HEAD and
// OPTIONS, whose bodies httplib never hands out).
class HttplibBody : public BodySource {
 public:
  HttplibBody(httplib::Request& req, const httplib::ContentReader* reader)
      : req_(req), reader_(reader) {}

  bool HasBody() const {
    if (IsChunked(req_)) return true;
    std::string length = req_.get_header_value("Content-Length");
    return !length.empty() && length.find_first_not_of('0') != std::string::npos;
  }

  Result<void> Read(const ContentReceiver& receiver) override {
    if (state_ != State::kUnread) return std::unexpected(PlainError("http: body already read"));
    state_ = State::kFailed;
    if (!HasBody()) {
      state_ = State::kRead;
      return {};
    }
    if (reader_ == nullptr) {
      return std::unexpected(Errorf("http: the body of a {} request is not read", req_.method));
    }
    bool stopped = false;
    auto forward = [&](const char* data, size_t size) {
      if (!receiver(data, size)) {
        stopped = true;
        return false;
      }
      return true;
    };
    // httplib splits every body typed multipart/form-data into parts; hide the type while
    // streaming such a body raw.
    std::string multipart_type;
    if (req_.is_multipart_form_data()) {
      multipart_type = req_.get_header_value("Content-Type");
      req_.headers.erase("Content-Type");
      req_.headers.emplace("Content-Type", "application/octet-stream");
    }
    bool ok = (*reader_)(forward);
    if (!multipart_type.empty()) {
      req_.headers.erase("Content-Type");
      req_.headers.emplace("Content-Type", multipart_type);
    }
    if (!ok) {
      return std::unexpected(PlainError(stopped ? "http: body reading stopped" : "unexpected EOF"));
    }
    state_ = State::kRead;
    return {};
  }

  Result<void> ReadMultipart(const PartHeaderReceiver& on_part,
                             const ContentReceiver& on_data) override {
    if (state_ != State::kUnread) return std::unexpected(PlainError("http: body already read"));
    state_ = State::kFailed;
    // httplib recognises the type by this exact spelling only.
    if (!req_.is_multipart_form_data()) {
      return std::unexpected(PlainError("request Content-Type isn't multipart/form-data"));
    }
    if (!HasBody()) return std::unexpected(PlainError("multipart: NextPart: EOF"));
    if (reader_ == nullptr) {
      return std::unexpected(Errorf("http: the body of a {} request is not read", req_.method));
    }
    bool stopped = false;
    bool ok = (*reader_)(
        [&](const httplib::MultipartFormData& part) {
          if (!on_part(PartHeader{part.name, part.filename, part.content_type})) {
            stopped = true;
            return false;
          }
          return true;
        },
        [&](const char* data, size_t size) {
          if (!on_data(data, size)) {
            stopped = true;
            return false;
          }
          return true;
        });
    if (!ok) {
      return std::unexpected(PlainError(stopped ? "http: body reading stopped"
                                                : "multipart: malformed or truncated form data"));
    }
    state_ = State::kRead;
    return {};
  }

  // After the handler: reads what it left so the connection stays in step. False when the
  // connection has to be closed instead.
  bool Finish() {
    if (state_ == State::kFailed) return false;
    if (state_ == State::kRead || !HasBody()) return true;
    if (reader_ == nullptr) return false;
    return Read([](const char*, size_t) { return true; }).has_value();
  }

 private:
  httplib::Request& req_;
  const httplib::ContentReader* reader_;
};

std::string HTTPDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

class HttplibWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }

  void Reset(int status) {
    headers_ = Headers();
    body_.clear();
    status_ = status;
  }

  // Hands the answer to httplib.
  void Apply(httplib::Response& res) {
    res.status = status_ == 0 ? 200 : status_;
    bool has_type = false;
    for (const auto& [name, value] : headers_.fields()) {
      // httplib writes the length of what it sends.
      if (golang::EqualFoldASCII(name, "Content-Length")) continue;
      has_type = has_type || golang::EqualFoldASCII(name, "Content-Type");
      res.headers.emplace(name, value);
    }
    if (!has_type && !body_.empty()) {
      res.headers.emplace("Content-Type", "text/plain; charset=utf-8");
    }
    if (!headers_.Has("Date")) res.headers.emplace("Date", HTTPDate());
    res.body = std::move(body_);
  }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

// Runs one request. The httplib request object is owned by httplib's connection loop and is not
// const there; it is adjusted in place where httplib would otherwise act on it after the handler
// (ranges, compression, keep-alive).
void ServeOne(const Handler& handler, const httplib::Request& const_req, httplib::Response& res,
              const httplib::ContentReader* reader) {
  auto& req = const_cast<httplib::Request&>(const_req);
  if (t_connection != nullptr) t_connection->EndHeaders();
  // Go handlers answer whole bodies, uncompressed, whatever Range or Accept-Encoding say.
  req.ranges.clear();
  Headers headers;
  for (const auto& [name, value] : req.headers) {
    if (!IsInjectedHeader(name)) headers.Add(name, value);
  }
  req.headers.erase("Accept-Encoding");

  HttplibWriter w;
  bool close_after = false;
  auto bad_request = [&] {
    w.Reset(400);
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write("400 Bad Request");
    close_after = true;
  };
  if (!ValidContentLength(req)) {
    bad_request();
  } else {
    auto body = std::make_unique<HttplibBody>(req, reader);
    HttplibBody* body_ptr = body.get();
    auto request = Request::Make(req.method, req.target, std::move(headers), std::move(body));
    if (!request) {
      bad_request();
    } else {
      try {
        handler(w, **request);
        close_after = !body_ptr->Finish();
      } catch (const std::exception& e) {
        log::Printf("http: panic serving {}:{}: {}", req.remote_addr, req.remote_port, e.what());
        w.Reset(500);
        close_after = true;
      }
      // Ends the request: the parsed form and its temporary files go here.
      request->reset();
    }
  }
  if (close_after) {
    // httplib then answers with "Connection: close"; the connection loop ends after it.
    req.headers.erase("Connection");
    req.headers.emplace("Connection", "close");
    if (t_connection != nullptr) t_connection->CloseAfterResponse();
  }
  w.Apply(res);
}

bool IPv6Available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Why binding failed, found by trying the same bind once more.
std::string BindFailure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* result = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result); rc != 0) {
    return fmt::format("lookup {}: {}", host, gai_strerror(rc));
  }
  std::string reason = "bind: unknown error";
  int fd = ::socket(result->ai_family, result->ai_socktype, result->ai_protocol);
  if (fd < 0) {
    reason = fmt::format("socket: {}", std::strerror(errno));
  } else {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, result->ai_addr, result->ai_addrlen) != 0) {
      reason = fmt::format("bind: {}", std::strerror(errno));
    } else if (::listen(fd, 5) != 0) {
      reason = fmt::format("listen: {}", std::strerror(errno));
    }
    ::close(fd);
  }
  ::freeaddrinfo(result);
  // Go spells system errors in lower case.
  size_t colon = reason.find(": ");
  if (colon != std::string::npos && colon + 2 < reason.size()) {
    reason[colon + 2] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(reason[colon + 2])));
  }
  return reason;
}

}  // namespace

class Server::Impl : public httplib::Server {
 public:
  // The keep-alive loop of one connection, on ConnectionStream. Closes the socket.
  bool process_and_close_socket(socket_t sock) override {
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto stream = std::make_unique<ConnectionStream>(
        sock, static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
        static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    t_connection = stream.get();
    auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
    bool ret = false;
    for (size_t count = keep_alive_max_count_; count > 0; --count) {
      if (!stream->WaitForRequest(static_cast<int>(keep_alive_timeout_sec_ * 1000), stopping)) {
        break;
      }
      stream->BeginRequest();
      bool connection_closed = false;
      ret = process_request(*stream, count == 1, connection_closed, nullptr);
      if (!ret || connection_closed || stream->close_requested()) break;
    }
    stream->Flush();
    t_connection = nullptr;
    LingeringClose(sock);
    return ret;
  }

  // Closing a socket with unread input makes the kernel send a reset, which can destroy the
  // answer before the client reads it. Send our end first, give the client a moment to read
  // and close, then close.
  static void LingeringClose(socket_t sock) {
    ::shutdown(sock, SHUT_WR);
    auto end = std::chrono::steady_clock::now() + kLingerTime;
    char sink[16384];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{sock, POLLIN, 0};
      if (::poll(&p, 1, 50) < 0 && errno != EINTR) break;
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (::recv(sock, sink, sizeof sink, 0) <= 0) break;
    }
    ::close(sock);
  }

  // httplib listens with a backlog of 5: a burst of new connections would see dropped SYNs and
  // one-second retries. Listening again on the bound socket raises the backlog to the system's
  // maximum, as Go does.
  void RaiseBacklog() {
    auto sock = svr_sock_.load();
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }
  // Closes a listener that was bound but never served.
  void CloseListener() {
    auto sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) ::close(sock);
  }
};

Server::Server(Handler handler) : impl_(std::make_unique<Impl>()) {
  // httplib writes to sockets without MSG_NOSIGNAL: a client that goes away mid-answer must not
  // end the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto shared = std::make_shared<Handler>(std::move(handler));
  auto with_reader = [shared](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
    ServeOne(*shared, req, res, &reader);
  };
  auto without_reader = [shared](const httplib::Request& req, httplib::Response& res) {
    ServeOne(*shared, req, res, nullptr);
  };
  impl_->Get(".*", without_reader);
  impl_->Options(".*", without_reader);
  impl_->Post(".*", with_reader);
  impl_->Put(".*", with_reader);
  impl_->Patch(".*", with_reader);
  impl_->Delete(".*", with_reader);
  // Methods httplib parses but does not dispatch (TRACE, CONNECT) still get the router's answer.
  impl_->set_pre_routing_handler(
      [without_reader](const httplib::Request& req, httplib::Response& res) {
        static const char* const kDispatched[] = {"GET",   "HEAD",   "POST",   "PUT",
                                                  "PATCH", "DELETE", "OPTIONS"};
        for (const char* m : kDispatched) {
          if (req.method == m) return httplib::Server::HandlerResponse::Unhandled;
        }
        without_reader(req, res);
        return httplib::Server::HandlerResponse::Handled;
      });
  impl_->new_task_queue = [] { return new ConnectionPool(); };
  impl_->set_socket_options([](socket_t sock) {
    // Like Go: SO_REUSEADDR (a restart can rebind while old connections linger) but no
    // SO_REUSEPORT, so a second server on a taken port fails; IPv6 wildcards take IPv4 too.
    int yes = 1;
    int no = 0;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  });
  impl_->set_tcp_nodelay(true);
  impl_->set_keep_alive_max_count(kKeepAliveMaxRequests);
  impl_->set_read_timeout(kStallTimeoutSeconds, 0);
  impl_->set_write_timeout(kStallTimeoutSeconds, 0);
}

Server::~Server() {
  Stop();
  impl_->CloseListener();
}

Result<void> Server::Listen(std::string_view address) {
  address_ = std::string(address);
  auto fail = [&](std::string reason) {
    return std::unexpected(Errorf("listen tcp {}: {}", address_, reason));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(Errorf("listen tcp: address {}: missing port in address", address));
  }
  std::string host(address.substr(0, colon));
  std::string port_text(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::unexpected(Errorf("listen tcp: address {}: too many colons in address", address));
  }
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port_text) > 65535) {
    return std::unexpected(Errorf("listen tcp: address {}: invalid port", address));
  }
  int port = std::stoi(port_text);
  if (host.empty()) host = IPv6Available() ? "::" : "0.0.0.0";
  impl_->CloseListener();
  if (port == 0) {
    int bound = impl_->bind_to_any_port(host);
    if (bound <= 0) return fail(BindFailure(host, port));
    port_ = bound;
  } else {
    if (!impl_->bind_to_port(host, port)) return fail(BindFailure(host, port));
    port_ = port;
  }
  impl_->RaiseBacklog();
  return {};
}

Result<void> Server::Serve() {
  serving_ = true;
  bool ok = true;
  if (!stopping_) ok = impl_->listen_after_bind();
  serving_ = false;
  if (!ok && !stopping_) return std::unexpected(Errorf("accept tcp {}: listener failed", address_));
  return {};
}

void Server::Stop() {
  stopping_ = true;
  // httplib only stops a loop that has started; wait for it to start or to end.
  while (serving_ && !impl_->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->stop();
}

Result<void> ListenAndServe(std::string_view address, Handler handler) {
  Server server(std::move(handler));
  ZARN_TRY(server.Listen(address));
  return server.Serve();
}

}  // namespace zarn::http
