#include "platform/http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "platform/golang/strings.h"
#include "platform/http/connection_stream.h"
#include "platform/http/head_reader.h"
#include "platform/http/request_head.h"

// The status texts of httplib's request loop, which answers had before this server wrote them
// itself. Exported by the library, not declared in its header.
namespace httplib::detail {
const char* status_message(int status);
}  // namespace httplib::detail

namespace zarn::http {
namespace {

// cpp-httplib's request loop (Server::process_request) is still what parses multipart bodies,
// reached by reading its protected members; the connection stream relies on how that loop reads
// a head and a body, and answers keep the form that loop gave them (field order, Keep-Alive,
// status texts). Another version needs those assumptions checked again.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "server.cpp and connection_stream.cpp were written against cpp-httplib 0.11.4's "
              "request loop; check them against this version before changing the pin");

constexpr size_t kMaxRequestThreads = 256;
constexpr int kStallTimeoutMs = 60000;
constexpr size_t kMaxConnections = 10000;
// What the Keep-Alive field of answers announces: the idle time-out of the head reader (5 s) and
// no practical limit on requests per connection.
constexpr std::string_view kKeepAlive = "timeout=5, max=1000000";

// Parses the body of the request on a stream as multipart/form-data, feeding the parts to
// `read`'s argument; false when httplib's parser refused the body.
using MultipartParser = std::function<bool(
    ConnectionStream& conn, const std::function<bool(const httplib::ContentReader&)>& read)>;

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

// Methods whose bodies httplib parses as multipart; the others' bodies are only read raw.
bool IsMultipartMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// The body of a request: raw reads come straight from the connection stream, multipart reads go
// through httplib's parser.
class StreamBody : public BodySource {
 public:
  StreamBody(ConnectionStream& conn, const MultipartParser& multipart)
      : conn_(conn), multipart_(multipart) {}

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
    if (!IsMultipartMethod(method)) {
      return std::unexpected(Errorf("http: the body of a {} request is not read", method));
    }
    bool stopped = false;
    bool ok = multipart_(conn_, [&](const httplib::ContentReader& reader) {
      return reader(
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
  const MultipartParser& multipart_;
};

// "Mon, 02 Jan 2006 15:04:05 GMT", made once a second per thread.
const std::string& HTTPDate() {
  thread_local std::time_t made = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != made) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    made = now;
  }
  return text;
}

// Header names in the order answers list them: bytewise after ASCII lower-casing.
bool NameBefore(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [&](unsigned char x, unsigned char y) { return lower(x) < lower(y); });
}

// Text up to its first NUL, as a C string would end (field names and values are written so).
std::string_view UpToNul(const std::string& s) { return std::string_view(s.c_str()); }

// Gathers the answer of a handler and writes it to the connection: the status line, the fields
// sorted by name (fields of one name in the order set), the length of the body, Date unless the
// handler set one, and Connection: close or the Keep-Alive announcement. HEAD answers carry the
// fields of the answer the handler wrote, without its body.
class AnswerWriter : public ResponseWriter {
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

  void Send(ConnectionStream& conn, bool head_request, bool close) const {
    int status = status_ == 0 ? 200 : status_;
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    fields.reserve(headers_.fields().size() + 5);
    bool has_type = false;
    bool has_date = false;
    bool has_ranges = false;
    for (const auto& [name, value] : headers_.fields()) {
      // The length written is that of the body sent.
      if (golang::EqualFoldASCII(name, "Content-Length")) continue;
      has_type = has_type || golang::EqualFoldASCII(name, "Content-Type");
      has_date = has_date || golang::EqualFoldASCII(name, "Date");
      has_ranges = has_ranges || golang::EqualFoldASCII(name, "Accept-Ranges");
      fields.emplace_back(UpToNul(name), UpToNul(value));
    }
    if (!has_type && !body_.empty())
      fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
    if (!has_date) fields.emplace_back("Date", HTTPDate());
    char length[24];
    auto [length_end, ec] = std::to_chars(length, length + sizeof length, body_.size());
    fields.emplace_back("Content-Length", std::string_view(length, length_end - length));
    if (close) {
      fields.emplace_back("Connection", "close");
    } else {
      fields.emplace_back("Keep-Alive", kKeepAlive);
    }
    if (head_request && !has_ranges) fields.emplace_back("Accept-Ranges", "bytes");
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto& a, const auto& b) { return NameBefore(a.first, b.first); });

    std::string out;
    out.reserve(256 + (head_request ? 0 : body_.size()));
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += httplib::detail::status_message(status);
    out += "\r\n";
    for (const auto& [name, value] : fields) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    out += "\r\n";
    if (!head_request) out += body_;
    conn.write(out.data(), out.size());
  }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

// Runs the request begun on `conn` and writes its answer there. False when the connection has to
// end after it.
bool ServeOne(const Handler& handler, ConnectionStream& conn, const MultipartParser& multipart,
              bool close) {
  const RequestHead& head = conn.head();
  AnswerWriter w;
  bool close_after = false;
  auto bad_request = [&] {
    w.Reset(400);
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write("400 Bad Request");
    close_after = true;
  };
  auto panic = [&](std::string_view what) {
    std::string ip;
    int port = 0;
    conn.get_remote_ip_and_port(ip, port);
    log::Printf("http: panic serving {}:{}: {}", ip, port, what);
    w.Reset(500);
    close_after = true;
  };
  auto body = std::make_unique<StreamBody>(conn, multipart);
  StreamBody* body_ptr = body.get();
  auto request = Request::Make(head.method, head.target, head.headers, std::move(body));
  if (!request) {
    bad_request();
  } else {
    try {
      handler(w, **request);
      close_after = !body_ptr->Finish();
    } catch (const std::exception& e) {
      panic(e.what());
    } catch (...) {
      panic("unknown exception");
    }
    // Ends the request: the parsed form and its temporary files go here.
    request->reset();
  }
  // A body whose framing broke leaves the message unreadable: whatever the handler made of it,
  // the answer is a plain 400 and the connection ends.
  if (conn.framing_error()) bad_request();
  w.Send(conn, head.method == "HEAD", close || close_after);
  return !close_after;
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

// One multipart parse running in httplib's request loop on this thread (see ParseMultipart).
struct MultipartRun {
  const std::function<bool(const httplib::ContentReader&)>* read;
  bool ok = false;
  std::exception_ptr error;
};
thread_local MultipartRun* t_multipart = nullptr;

class Server::Impl : public httplib::Server {
 public:
  explicit Impl(http::Handler handler)
      : handler_(std::move(handler)),
        multipart_([this](ConnectionStream& conn,
                          const std::function<bool(const httplib::ContentReader&)>& read) {
          return ParseMultipart(conn, read);
        }),
        reader_(ReaderLimits(), [this](ReadyConnection ready) { Serve(std::move(ready)); }) {
    // The loop's only handlers: they hand the multipart reader to the parse running on their
    // thread. Exceptions go back to that parse rather than into httplib's own handling.
    auto parse = [](const httplib::Request&, httplib::Response&,
                    const httplib::ContentReader& reader) {
      MultipartRun* run = t_multipart;
      if (run == nullptr) return;
      try {
        run->ok = (*run->read)(reader);
      } catch (...) {
        run->error = std::current_exception();
      }
    };
    Post(".*", parse);
    Put(".*", parse);
    Patch(".*", parse);
    Delete(".*", parse);
  }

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
      // An HTTP/1.0 connection carries one request.
      bool last = close || ready.head.minor_version == 0;
      // A client that waits for it gets the interim answer before the handler runs.
      bool expects_continue =
          golang::EqualFoldASCII(ready.head.headers.Get("Expect"), "100-continue");
      stream.BeginRequest(std::move(ready.head));
      if (expects_continue) {
        constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream.write(kContinue.data(), kContinue.size());
      }
      bool keep = ServeOne(handler_, stream, multipart_, close) && !last && stream.body_done();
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

  // httplib's multipart parser is reached through its request loop only: the loop reads a head
  // naming the method and the Content-Type of the request, then the decoded body, and runs the
  // handler registered for the method, which runs `read` with the loop's multipart reader. What
  // the loop answers is dropped.
  bool ParseMultipart(ConnectionStream& conn,
                      const std::function<bool(const httplib::ContentReader&)>& read) {
    const RequestHead& head = conn.head();
    conn.BeginLoop(head.method +
                   " / HTTP/1.1\r\nContent-Type: " + head.headers.Get("Content-Type") + "\r\n\r\n");
    MultipartRun run{&read};
    t_multipart = &run;
    bool connection_closed = false;
    process_request(conn, true, connection_closed, nullptr);
    t_multipart = nullptr;
    conn.EndLoop();
    if (run.error) std::rethrow_exception(run.error);
    return run.ok;
  }

  http::Handler handler_;
  MultipartParser multipart_;
  HeadReader reader_;
};

Server::Server(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {
  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->new_task_queue = [] { return new InlineQueue(); };
  impl_->set_socket_options([](socket_t sock) {
    // Like Go: SO_REUSEADDR (a restart can rebind while old connections linger) but no
    // SO_REUSEPORT, so a second server on a taken port fails; IPv6 wildcards take IPv4 too.
    int yes = 1;
    int no = 0;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  });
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
