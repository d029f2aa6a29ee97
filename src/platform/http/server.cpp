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
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "platform/golang/strings.h"
#include "platform/http/connection_stream.h"
#include "platform/http/head_reader.h"
#include "platform/http/request_head.h"

namespace zarn::http {
namespace {

// The request loop used below is cpp-httplib's own (Server::process_request), reached by
// overriding its private per-connection virtual and reading its protected members; the
// connection stream relies on how that loop reads a head and a body. Another version needs
// those assumptions checked again.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "server.cpp and connection_stream.cpp were written against cpp-httplib 0.11.4's "
              "request loop; check them against this version before changing the pin");

constexpr size_t kMaxRequestThreads = 256;
constexpr int kStallTimeoutMs = 60000;
constexpr size_t kMaxConnections = 10000;
constexpr size_t kKeepAliveMaxRequests = 1000000;

// The connection served on this thread.
thread_local ConnectionStream* t_connection = nullptr;

// The head the request loop parses: the request line, and of the fields only those it has to
// act on. Everything else (framing, ranges, codings) is ours to decide; the handler gets the
// fields as sent from the stream.
std::string LoopHead(const RequestHead& head) {
  std::string out = head.method + " " + head.target +
                    (head.minor_version == 0 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  if (head.headers.Has("Content-Type"))
    out += "Content-Type: " + head.headers.Get("Content-Type") + "\r\n";
  if (golang::EqualFoldASCII(head.headers.Get("Expect"), "100-continue"))
    out += "Expect: 100-continue\r\n";
  if (head.close) out += "Connection: close\r\n";
  return out + "\r\n";
}

// The boundary parameter of a multipart Content-Type, unquoted; "" when there is none.
std::string BoundaryOf(std::string_view content_type) {
  size_t at = 0;
  while ((at = content_type.find(';', at)) != std::string_view::npos) {
    std::string_view param = golang::TrimSpace(content_type.substr(at + 1));
    at += 1;
    if (param.size() < 9 || !golang::EqualFoldASCII(param.substr(0, 9), "boundary=")) continue;
    std::string_view value = param.substr(9);
    value = value.substr(0, value.find(';'));
    value = golang::TrimSpace(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return "";
}

// The body of a request: raw reads come straight from the connection stream, multipart reads go
// through httplib's parser (absent for GET, HEAD and OPTIONS, whose bodies httplib never hands
// to a parser).
class HttplibBody : public BodySource {
 public:
  HttplibBody(ConnectionStream& conn, const httplib::ContentReader* reader)
      : conn_(conn), reader_(reader) {}

  bool HasBody() const { return conn_.head().framing.kind != BodyFraming::Kind::kNone; }

  Result<void> Read(const ContentReceiver& receiver) override {
    if (state_ != State::kUnread) return std::unexpected(PlainError("http: body already read"));
    state_ = State::kFailed;
    char buf[16 << 10];
    while (true) {
      ssize_t n = conn_.ReadBody(buf, sizeof buf);
      if (n < 0) return std::unexpected(PlainError(conn_.body_error()));
      if (n == 0) break;
      if (!receiver(buf, static_cast<size_t>(n))) {
        return std::unexpected(PlainError("http: body reading stopped"));
      }
    }
    state_ = State::kRead;
    return {};
  }

  Result<void> ReadMultipart(const PartHeaderReceiver& on_part,
                             const ContentReceiver& on_data) override {
    if (state_ != State::kUnread) return std::unexpected(PlainError("http: body already read"));
    state_ = State::kFailed;
    const std::string& method = conn_.head().method;
    // httplib recognises the type by this exact spelling only.
    if (!conn_.head().headers.Get("Content-Type").starts_with("multipart/form-data")) {
      return std::unexpected(PlainError("request Content-Type isn't multipart/form-data"));
    }
    if (!HasBody()) return std::unexpected(PlainError("multipart: NextPart: EOF"));
    // A body too short to hold a part can only be a form without parts ("--<boundary>--"),
    // which httplib's parser refuses and Go's reads as an empty form.
    std::string boundary = BoundaryOf(conn_.head().headers.Get("Content-Type"));
    const BodyFraming& framing = conn_.head().framing;
    if (!boundary.empty() && framing.kind == BodyFraming::Kind::kLength &&
        framing.length <= boundary.size() + 8) {
      state_ = State::kUnread;
      std::string raw;
      ZARN_TRY(Read([&](const char* data, size_t size) {
        raw.append(data, size);
        return true;
      }));
      if (golang::TrimSpace(raw) == "--" + boundary + "--") return {};
      state_ = State::kFailed;
      return std::unexpected(PlainError("multipart: NextPart: EOF"));
    }
    if (reader_ == nullptr) {
      return std::unexpected(Errorf("http: the body of a {} request is not read", method));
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
    if (conn_.body_done()) return true;
    return Read([](const char*, size_t) { return true; }).has_value();
  }

 private:
  ConnectionStream& conn_;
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
// (keep-alive).
void ServeOne(const Handler& handler, const httplib::Request& const_req, httplib::Response& res,
              const httplib::ContentReader* reader) {
  auto& req = const_cast<httplib::Request&>(const_req);
  ConnectionStream& conn = *t_connection;
  conn.MarkServed();
  const RequestHead& head = conn.head();

  HttplibWriter w;
  bool close_after = false;
  auto bad_request = [&] {
    w.Reset(400);
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write("400 Bad Request");
    close_after = true;
  };
  auto body = std::make_unique<HttplibBody>(conn, reader);
  HttplibBody* body_ptr = body.get();
  auto request = Request::Make(head.method, head.target, head.headers, std::move(body));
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
    } catch (...) {
      log::Printf("http: panic serving {}:{}: unknown exception", req.remote_addr, req.remote_port);
      w.Reset(500);
      close_after = true;
    }
    // Ends the request: the parsed form and its temporary files go here.
    request->reset();
  }
  // A body whose framing broke leaves the message unreadable: whatever the handler made of it,
  // the answer is a plain 400 and the connection ends.
  if (conn.framing_error()) bad_request();
  if (close_after) {
    // httplib then answers with "Connection: close"; the connection loop ends after it.
    req.headers.erase("Connection");
    req.headers.emplace("Connection", "close");
    conn.CloseAfterResponse();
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
    reason = fmt::format("socket: {}", base::ErrnoText(errno));
  } else {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, result->ai_addr, result->ai_addrlen) != 0) {
      reason = fmt::format("bind: {}", base::ErrnoText(errno));
    } else if (::listen(fd, 5) != 0) {
      reason = fmt::format("listen: {}", base::ErrnoText(errno));
    }
    ::close(fd);
  }
  ::freeaddrinfo(result);
  return reason;
}

}  // namespace

// httplib's accept loop hands each new connection to its task queue; this one runs the hand-off
// on the accept thread, where it only passes the socket to the head reader.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

class Server::Impl : public httplib::Server {
 public:
  Impl() : reader_(ReaderLimits(), [this](ReadyConnection ready) { Serve(std::move(ready)); }) {}

  // Called by httplib's accept loop for each new connection. The head reader owns it from here.
  bool process_and_close_socket(socket_t sock) override {
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    reader_.Add(sock);
    return true;
  }

  [[nodiscard]] Result<void> StartReader() { return reader_.Start(); }
  // After the accept loop has ended: closes the waiting connections and lets running requests
  // finish.
  void StopConnections() { reader_.Stop(); }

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

 private:
  static HeadReader::Limits ReaderLimits() {
    HeadReader::Limits limits;
    limits.max_connections = kMaxConnections;
    limits.max_threads = kMaxRequestThreads;
    return limits;
  }

  // Requests of one connection on the head reader's thread that read the first head: each from
  // its checked head to the end of its answer. The connection then goes back to the head reader,
  // to wait for its next request or to close; a next head already received is served here.
  void Serve(ReadyConnection ready) {
    while (true) {
      int fd = ready.fd;
      ConnectionStream stream(fd, std::move(ready.rest), kStallTimeoutMs);
      bool close = ready.head.close || svr_sock_ == INVALID_SOCKET;
      std::string loop_head = LoopHead(ready.head);
      if (close && !ready.head.close)
        loop_head.insert(loop_head.size() - 2, "Connection: close\r\n");
      stream.BeginRequest(std::move(loop_head), std::move(ready.head));
      t_connection = &stream;
      bool connection_closed = false;
      bool ok = process_request(stream, close, connection_closed, nullptr);
      t_connection = nullptr;
      // An answer httplib gave by itself (the handler never ran) ends the connection too.
      bool keep = ok && stream.served() && !close && !connection_closed &&
                  !stream.close_requested() && stream.body_done();
      if (!stream.Flush()) keep = false;
      if (!keep) {
        reader_.Close(fd);
        return;
      }
      auto next = reader_.Return(fd, stream.TakeInput());
      if (!next) return;
      ready = std::move(*next);
    }
  }

  HeadReader reader_;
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
  impl_->new_task_queue = [] { return new InlineQueue(); };
  impl_->set_socket_options([](socket_t sock) {
    // Like Go: SO_REUSEADDR (a restart can rebind while old connections linger) but no
    // SO_REUSEPORT, so a second server on a taken port fails; IPv6 wildcards take IPv4 too.
    int yes = 1;
    int no = 0;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  });
  impl_->set_tcp_nodelay(true);
  // Only the Keep-Alive header of answers reads these; the head reader enforces the limits.
  impl_->set_keep_alive_timeout(5);
  impl_->set_keep_alive_max_count(kKeepAliveMaxRequests);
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
  ZARN_TRY(impl_->StartReader());
  serving_ = true;
  bool ok = true;
  if (!stopping_) ok = impl_->listen_after_bind();
  serving_ = false;
  impl_->StopConnections();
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
