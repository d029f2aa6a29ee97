#pragma once

// The request threads: jobs (one request each, from head to answer) run on up to `max_threads`
// threads, started when jobs wait and none is idle, and ended after a minute without work
// (a few are kept). Jobs beyond that wait in order.
//
// Thread-safe.

#include <cstddef>
#include <functional>
#include <memory>

namespace zarn::http {

class ConnectionPool {
 public:
  explicit ConnectionPool(size_t max_threads);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  // Shuts down.
  ~ConnectionPool();

  void Submit(std::function<void()> job);
  // Runs the jobs already submitted, then waits for every thread to end. Jobs submitted later
  // run on the caller's thread.
  void Shutdown();

  // Threads that exist now.
  size_t threads() const;

 private:
  struct State;
  static void Work(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

}  // namespace zarn::http
