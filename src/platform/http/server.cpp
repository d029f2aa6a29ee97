#include "platform/http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log.h"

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

// Headers httplib adds to requests itself.
bool IsInjectedHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

bool IsChunked(const httplib::Request& req) {
  return EqualFoldASCII(req.get_header_value("Transfer-Encoding"), "chunked");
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
    if (req_.is_multipart_form_data()) {
      return ReadMultipart([](const PartHeader&) { return true; },
                           [](const char*, size_t) { return true; })
          .has_value();
    }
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

  // Hands the answer to httplib. With close_after, the connection ends once it is sent.
  void Apply(httplib::Response& res, bool close_after) {
    res.status = status_ == 0 ? 200 : status_;
    bool has_type = false;
    for (const auto& [name, value] : headers_.fields()) {
      // httplib writes the length of what it sends.
      if (EqualFoldASCII(name, "Content-Length")) continue;
      has_type = has_type || EqualFoldASCII(name, "Content-Type");
      res.headers.emplace(name, value);
    }
    if (!has_type && !body_.empty()) {
      res.headers.emplace("Content-Type", "text/plain; charset=utf-8");
    }
    if (!headers_.Has("Date")) res.headers.emplace("Date", HTTPDate());
    if (!close_after) {
      res.body = std::move(body_);
      return;
    }
    // A content provider that delivers the whole body and then reports failure makes httplib
    // close the connection right after the answer.
    res.content_length_ = body_.size();
    res.content_provider_ = [body = std::move(body_)](size_t offset, size_t length,
                                                      httplib::DataSink& sink) {
      if (length > 0 && offset < body.size()) sink.write(body.data() + offset, length);
      return false;
    };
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
    req.headers.erase("Connection");
    req.headers.emplace("Connection", "close");
  }
  w.Apply(res, close_after && req.method != "HEAD");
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
