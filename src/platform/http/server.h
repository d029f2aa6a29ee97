#pragma once

// A plain-HTTP server on cpp-httplib that hands every request to one Handler (usually a
// Router's Serve). Connections wait for their next request head without a thread: the threads of
// a head reader wait on all of them together, gather each head, check a complete one strictly
// (request line, field syntax, Host, Content-Length and Transfer-Encoding, as Go's server does)
// and run the request on the thread that read the head (up to 256 such threads), which then also
// serves any next request already received on the connection. A refused head gets one answer
// (400, 414, 431, 501 or 505) and the connection closes, so nothing behind it is read as a
// request.
//
// Limits: the request line and headers must arrive within 10 s and take at most 1 MiB + 4 KiB
// (431 beyond); the request line and each header line at most 8 KiB (414 and 400 beyond). An
// idle keep-alive connection is closed after 5 s. At most 10,000 connections exist at once and
// unfinished heads hold at most 64 MiB; past either limit connections are closed, idle ones
// first. A body read or an answer write that makes no progress for 60 s ends the connection;
// there is no limit on the duration of a request. Request bodies are streamed: the handler
// reads them through Request::body().

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http/router.h"

namespace zarn::http {

class Server {
 public:
  explicit Server(Handler handler);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops serving and closes the listener.
  ~Server();

  // Binds a listener to "host:port"; an empty host (":8080") means all interfaces, port 0
  // picks a free port. Errors like Go's net.Listen: "listen tcp :8080: bind: address already in
  // use".
  [[nodiscard]] Result<void> Listen(std::string_view address);
  // The bound port, after Listen.
  int port() const { return port_; }
  // Serves until Stop() (then returns success) or until the listener fails (an error).
  [[nodiscard]] Result<void> Serve();
  // Makes Serve return; safe from any thread, also before Serve has started.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  std::string address_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> serving_{false};
};

// Listen + Serve; returns only on failure.
[[nodiscard]] Result<void> ListenAndServe(std::string_view address, Handler handler);

}  // namespace zarn::http
