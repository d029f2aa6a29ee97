#pragma once

// A plain-HTTP server on cpp-httplib that hands every request to one Handler (usually a
// Router's Serve). Each connection is served on its own thread (threads are reused and the
// pool grows with the connections, up to a cap), so slow handlers do not block other clients.
//
// Time-outs: an idle keep-alive connection is closed after 5 s, and a read or write that makes
// no progress for 60 s ends the connection; there is no limit on the duration of a request.
// The request line may hold 8 KiB and each header line 8 KiB; longer ones are refused (414 and
// 400). Request bodies are streamed: the handler reads them through Request::body().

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
