#pragma once

// Holds the client connections that are not being served (new ones, idle keep-alive ones and
// those closing after their answer) and runs the requests of the others. The reader's threads
// wait together on all held connections (one epoll set; each connection is armed one-shot, so
// its readiness goes to one thread at a time). A thread reads what a connection has sent, never
// waiting for more, and gathers the request head in a small buffer, so a client that sends its
// head slowly, or never, holds no thread. A complete head is checked (ParseRequestHead); a
// refused one is answered and closed here, a good one goes to `dispatch` together with the
// connection, on the thread that read it: the request runs there, without a hand-off to another
// thread. While it runs, the other threads keep waiting. When none is left waiting, another
// thread is added at once while fewer than `prompt_threads` are free for quick requests (a
// thread held by one request for over a millisecond is not); beyond that (up to `max_threads`),
// a monitor adds one thread a millisecond while every thread runs a request and none finishes,
// which requests that wait on something (a slow body, another service) cause.
// Threads beyond `prompt_threads` park rather than wait on the connections (each new request
// wakes a waiting thread, and few waiting threads keep those wake-ups few) and end after a minute
// without work.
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
#include <optional>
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
    // Threads that wait for heads and run the dispatched requests.
    size_t max_threads = 256;
    // Threads free for quick requests, added the moment they are needed; 0: the number of CPUs
    // plus one.
    size_t prompt_threads = 0;
  };
  // Runs on one of the reader's threads, which is the request's thread until it returns.
  using Dispatch = std::function<void(ReadyConnection)>;

  HeadReader(Limits limits, Dispatch dispatch);
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;
  // Stops.
  ~HeadReader();

  // Starts the first thread. Errors when epoll or the thread cannot be had.
  [[nodiscard]] Result<void> Start();
  // Closes every connection held, lets the running dispatches finish and ends the threads;
  // later Adds and Returns close at once.
  void Stop();

  // Takes a new connection (makes it non-blocking).
  void Add(int fd);
  // Takes back a connection after an answer, to wait for its next request; `rest` is input
  // already received (when empty, what the socket holds already is read). When that input holds
  // a complete, accepted head, the connection is not taken back: that request is returned, for
  // the caller to serve next.
  std::optional<ReadyConnection> Return(int fd, std::string rest);
  // Takes back a connection after its last answer, to close it.
  void Close(int fd);

  // Connections that exist now (held here or handed out).
  size_t connections() const;
  // Threads that exist now.
  size_t threads() const;

 private:
  class Loop;
  std::shared_ptr<Loop> loop_;
};

}  // namespace zarn::http
