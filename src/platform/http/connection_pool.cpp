#include "platform/http/connection_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace zarn::http {
namespace {

constexpr size_t kKeptThreads = 8;
constexpr auto kThreadIdleExit = std::chrono::seconds(60);

}  // namespace

struct ConnectionPool::State {
  size_t max_threads;
  mutable std::mutex mu;
  std::condition_variable cv;    // jobs or shutdown
  std::condition_variable done;  // a thread ended
  std::deque<std::function<void()>> jobs;
  size_t threads = 0;
  size_t idle = 0;
  bool shutdown = false;
};

ConnectionPool::ConnectionPool(size_t max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads;
}

ConnectionPool::~ConnectionPool() { Shutdown(); }

void ConnectionPool::Submit(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->shutdown) {
    lock.unlock();
    job();
    return;
  }
  state_->jobs.push_back(std::move(job));
  if (state_->idle >= state_->jobs.size() || state_->threads >= state_->max_threads) {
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

void ConnectionPool::Shutdown() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->shutdown = true;
  state_->cv.notify_all();
  state_->done.wait(lock, [&] { return state_->threads == 0; });
  // Nothing could run them (no thread could be started): run them here.
  while (!state_->jobs.empty()) {
    auto job = std::move(state_->jobs.front());
    state_->jobs.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

size_t ConnectionPool::threads() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->threads;
}

// Threads hold the state by shared pointer: the last one may still be unwinding when the pool
// object is gone.
void ConnectionPool::Work(std::shared_ptr<State> s) {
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

}  // namespace zarn::http
