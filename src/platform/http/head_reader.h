#pragma once

// Holds the client connections that are not being served: new ones, idle keep-alive ones and
// those closing after their answer. One thread waits on all of them (epoll) and gathers each
// request head in a small buffer, so a client that sends its head slowly, or never, costs no
// request thread. A complete head is checked (ParseRequestHead); a refused one is answered and
// closed here, a good one goes to `dispatch` together with the connection.
//
// Limits: the head must be complete within `header_timeout` of the connection's start (or of
// the first byte after an idle keep-alive wait); an idle connection is closed after
// `idle_timeout`. At most `max_connections` connections exist at once (those handed out count
// until they come back) and heads buffered here use at most `max_buffered_bytes`; when a limit
// is reached, connections closing after an answer go first, then idle ones (oldest first), then
// the oldest unfinished heads, then the one holding the most bytes.
//
// Thread-safe: Add, Return and Close may be called from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/http/request_head.h"

namespace zarn::http {

// A connection with a complete, accepted request head; `rest` holds the bytes received after it.
struct ReadyConnection {
  int fd = -1;
  RequestHead head;
  std::string rest;
};

class HeadReader {
 public:
  struct Limits {
    std::chrono::milliseconds header_timeout{10000};
    std::chrono::milliseconds idle_timeout{5000};
    // How long a closing connection's unread input is drained, so that closing does not reset
    // the answer before the client has read it.
    std::chrono::milliseconds linger{500};
    size_t max_connections = 10000;
    size_t max_buffered_bytes = 64 << 20;
  };
  // Runs on the reader thread; must not block.
  using Dispatch = std::function<void(ReadyConnection)>;

  HeadReader(Limits limits, Dispatch dispatch);
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;
  // Stops.
  ~HeadReader();

  // Starts the thread. Errors when epoll or the thread cannot be had.
  [[nodiscard]] Result<void> Start();
  // Closes every connection held and ends the thread; later Adds and Returns close at once.
  void Stop();

  // Takes a new connection (makes it non-blocking).
  void Add(int fd);
  // Takes back a connection after an answer, to wait for its next request; `rest` is input
  // already received.
  void Return(int fd, std::string rest);
  // Takes back a connection after its last answer, to close it.
  void Close(int fd);

  // Connections that exist now (held here or handed out).
  size_t connections() const;

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace zarn::http
