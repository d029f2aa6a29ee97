#pragma once

// Running test bodies on many threads at once, and waiting with a deadline.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace zarn::testing {

// Runs body(0) ... body(n - 1) on n threads released at the same moment, and returns once every
// one of them has returned. A thread still running after `limit` is a hang: the process stops
// with the reason, because the threads use the test's objects and cannot be left behind.
inline void RunTogether(int n, std::chrono::seconds limit, const std::function<void(int)>& body) {
  std::latch start(n);
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;  // guarded by mu
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
      std::lock_guard<std::mutex> lock(mu);
      ++done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return done == n; })) {
      std::fprintf(stderr, "RunTogether: %d of %d threads still running after %lld s\n", n - done,
                   n, static_cast<long long>(limit.count()));
      std::abort();
    }
  }
  for (auto& t : threads) t.join();
}

// Polls `done` every millisecond until it holds or `limit` has passed; answers its last value.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zarn::testing
