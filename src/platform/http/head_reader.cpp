#include "platform/http/head_reader.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "base/file.h"

namespace zarn::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 << 10;
// A parked thread ends after this long without work (while more than the prompt ones exist).
constexpr auto kThreadIdleExit = std::chrono::seconds(60);
// How often the monitor looks while requests run, and after how many looks finding a thread
// waiting it waits for every thread to be busy instead.
constexpr auto kLook = std::chrono::milliseconds(1);
constexpr int kQuietLooks = 100;
// A connection keeps a head buffer up to this capacity for its next head (none once closed).
constexpr size_t kKeptBuffer = 16 << 10;
// The epoll data of the stop signal and of the timer; a connection's is its generation and
// descriptor.
constexpr uint64_t kStopTag = ~uint64_t{0};
constexpr uint64_t kTimerTag = ~uint64_t{1};

// A mutex that spins a little before it sleeps: the connection state is held for well under a
// microsecond at a time, much less than a sleep and a wake-up take.
class SpinningMutex {
 public:
  SpinningMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;
  ~SpinningMutex() { pthread_mutex_destroy(&mu_); }
  void lock() { pthread_mutex_lock(&mu_); }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

}  // namespace

class HeadReader::Loop : public std::enable_shared_from_this<Loop> {
 public:
  Loop(Limits limits, Dispatch dispatch) : limits_(limits), dispatch_(std::move(dispatch)) {
    prompt_threads_ = limits_.prompt_threads;
    if (prompt_threads_ == 0)
      prompt_threads_ = std::max(1u, std::thread::hardware_concurrency()) + 1;
    prompt_threads_ = std::max<size_t>(1, std::min(prompt_threads_, limits_.max_threads));
  }
  ~Loop() {
    if (epfd_ >= 0) ::close(epfd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (timer_fd_ >= 0) ::close(timer_fd_);
  }

  Result<void> Start() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epfd_ < 0 || stop_fd_ < 0 || timer_fd_ < 0) {
      return std::unexpected(Errorf("epoll: {}", base::ErrnoText(errno)));
    }
    // Level-triggered and never read: once signalled, every waiting thread sees it.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kStopTag;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, stop_fd_, &ev);
    // The timer goes to one thread at a time, which re-arms it.
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kTimerTag;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, timer_fd_, &ev);
    try {
      monitor_ = std::thread([this] { Monitor(); });
    } catch (const std::system_error& e) {
      return std::unexpected(Errorf("http: head reader thread: {}", e.what()));
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (!StartThread())
      return std::unexpected(PlainError("http: head reader thread: cannot start"));
    return {};
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      park_cv_.notify_all();
      monitor_cv_.notify_all();
    }
    if (stop_fd_ >= 0) {
      uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
    }
    if (monitor_.joinable()) monitor_.join();
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return threads_ == 0; });
    lock.unlock();
    // No thread runs: what is held is closed here.
    std::lock_guard<SpinningMutex> conns_lock(conns_mu_);
    for (auto& slot : slots_) {
      if (slot && slot->held) Drop(*slot);
    }
  }

  void Add(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::lock_guard<SpinningMutex> lock(conns_mu_);
    if (stop_) {
      ::close(fd);
      return;
    }
    ++total_;
    while (total_ > limits_.max_connections && Evict()) {
    }
    if (total_ > limits_.max_connections) {
      --total_;
      ::close(fd);
      return;
    }
    Arm(Insert(fd, kHead, {}), EPOLL_CTL_ADD);
  }

  std::optional<ReadyConnection> Return(int fd, std::string rest) {
    // What the client sent meanwhile is read here: its next request is then served on this
    // thread, where re-arming the connection would wake another thread for it.
    if (rest.empty()) {
      char buf[16 << 10];
      ssize_t n;
      do {
        n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n > 0) rest.assign(buf, static_cast<size_t>(n));
    }
    std::lock_guard<SpinningMutex> lock(conns_mu_);
    if (stop_) {
      --total_;
      ::close(fd);
      return std::nullopt;
    }
    if (rest.empty()) {
      Arm(Insert(fd, kIdle, {}), EPOLL_CTL_MOD);
      return std::nullopt;
    }
    // Pipelined input: the next head may be complete already.
    Conn& c = Insert(fd, kHead, std::move(rest));
    Outcome out = Examine(c);
    if (out.kind == Outcome::kReady) {
      Remove(c);
      return std::move(out.ready);
    }
    if (out.kind == Outcome::kRefused) {
      BeginClose(c, out.answer);
    } else if (!Fit(c)) {
      return std::nullopt;
    }
    Arm(c, EPOLL_CTL_MOD);
    return std::nullopt;
  }

  void Close(int fd) {
    std::lock_guard<SpinningMutex> lock(conns_mu_);
    if (stop_) {
      --total_;
      ::close(fd);
      return;
    }
    Conn& c = Insert(fd, kIdle, {});
    BeginClose(c, {});
    Arm(c, EPOLL_CTL_MOD);
  }

  size_t connections() const { return total_; }
  size_t threads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  // A request thread: when the request it runs began (steady clock ticks), 0 between requests.
  struct Worker {
    std::atomic<Clock::rep> since{0};
  };
  enum State { kHead, kIdle, kClosing, kStates };
  struct Conn {
    int fd = -1;
    uint32_t generation = 0;
    // Held here (in a list and in the epoll set); otherwise handed out or closed.
    bool held = false;
    // A thread is reading it (between an event and its outcome); no other thread touches it.
    bool busy = false;
    State state = kHead;
    std::string buf;
    size_t searched = 0;
    Clock::time_point deadline;
    Conn* prev = nullptr;
    Conn* next = nullptr;
  };
  // Connections of one state in the order of their deadlines (every entry of one list has the
  // same time-out, so appending keeps the order).
  struct List {
    Conn* head = nullptr;
    Conn* tail = nullptr;

    void PushBack(Conn* c) {
      c->prev = tail;
      c->next = nullptr;
      (tail != nullptr ? tail->next : head) = c;
      tail = c;
    }
    void Erase(Conn* c) {
      (c->prev != nullptr ? c->prev->next : head) = c->next;
      (c->next != nullptr ? c->next->prev : tail) = c->prev;
      c->prev = c->next = nullptr;
    }
  };
  // What one read of a connection found.
  struct Outcome {
    enum Kind { kAgain, kGone, kDrained, kMore, kRefused, kReady } kind = kMore;
    size_t received = 0;
    std::string answer;  // kRefused
    ReadyConnection ready;
  };

  std::chrono::milliseconds Timeout(State s) const {
    switch (s) {
      case kHead:
        return limits_.header_timeout;
      case kIdle:
        return limits_.idle_timeout;
      default:
        return limits_.linger;
    }
  }

  // Gets one more thread waiting: a parked one, or a new one. Call with mu_ held.
  void AddThread() {
    if (stop_) return;
    if (parked_ > 0) {
      --parked_;
      ++unparks_;
      ++waiting_;
      park_cv_.notify_one();
      return;
    }
    if (threads_ < limits_.max_threads) StartThread();
  }

  // Starts one more thread, counted as waiting. Call with mu_ held.
  bool StartThread() {
    threads_now_ = ++threads_;
    ++waiting_;
    try {
      std::thread([self = shared_from_this()] { self->Run(); }).detach();
    } catch (const std::system_error&) {
      threads_now_ = --threads_;
      --waiting_;
      return false;
    }
    return true;
  }

  // Arms `c` for one readiness report.
  void Arm(Conn& c, int op) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = uint64_t{c.generation} << 32 | static_cast<uint32_t>(c.fd);
    if (::epoll_ctl(epfd_, op, c.fd, &ev) != 0 && op == EPOLL_CTL_MOD && errno == ENOENT) {
      ::epoll_ctl(epfd_, EPOLL_CTL_ADD, c.fd, &ev);
    }
  }

  // Puts `c` at the end of the list of `state` with that state's time-out from now.
  void Move(Conn& c, State state) {
    lists_[c.state].Erase(&c);
    c.state = state;
    c.deadline = Clock::now() + Timeout(state);
    lists_[state].PushBack(&c);
    Schedule(c.deadline);
  }

  Conn& Insert(int fd, State state, std::string buf) {
    if (static_cast<size_t>(fd) >= slots_.size()) slots_.resize(static_cast<size_t>(fd) + 1);
    auto& slot = slots_[static_cast<size_t>(fd)];
    if (!slot) slot = std::make_unique<Conn>();
    Conn& c = *slot;
    c.fd = fd;
    c.generation = ++generation_;
    c.held = true;
    c.busy = false;
    c.state = state;
    if (buf.empty()) {
      c.buf.clear();
    } else {
      c.buf = std::move(buf);
    }
    c.searched = 0;
    buffered_ += c.buf.size();
    c.deadline = Clock::now() + Timeout(state);
    lists_[state].PushBack(&c);
    Schedule(c.deadline);
    return c;
  }

  void ClearBuffer(Conn& c) {
    buffered_ -= c.buf.size();
    c.buf.clear();
    if (c.buf.capacity() > kKeptBuffer) c.buf.shrink_to_fit();
    c.searched = 0;
  }

  // Forgets `c`; it stays in the epoll set, disarmed, until it comes back or closes.
  void Remove(Conn& c) {
    lists_[c.state].Erase(&c);
    ClearBuffer(c);
    c.held = false;
    c.busy = false;
  }

  void Drop(Conn& c) {
    Remove(c);
    c.buf = std::string();
    --total_;
    ::close(c.fd);
  }

  // Sends `answer` (if any) and lets the client read it before the socket closes.
  void BeginClose(Conn& c, std::string_view answer) {
    if (!answer.empty()) (void)!::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(c.fd, SHUT_WR);
    ClearBuffer(c);
    Move(c, kClosing);
  }

  // Closes one connection to make room. False when none can go.
  bool Evict() {
    for (State s : {kClosing, kIdle, kHead}) {
      for (Conn* c = lists_[s].head; c != nullptr; c = c->next) {
        if (!c->busy) {
          Drop(*c);
          return true;
        }
      }
    }
    return false;
  }

  // Over the memory budget the largest heads go first. False when `self` went.
  bool Fit(Conn& self) {
    while (buffered_ > limits_.max_buffered_bytes) {
      Conn* largest = nullptr;
      for (Conn* c = lists_[kHead].head; c != nullptr; c = c->next) {
        if ((c == &self || !c->busy) && (largest == nullptr || c->buf.size() > largest->buf.size()))
          largest = c;
      }
      if (largest == nullptr) break;
      Drop(*largest);
      if (largest == &self) return false;
    }
    return true;
  }

  // Looks for a complete head in what `c` has sent. Touches `c` only.
  Outcome Examine(Conn& c) {
    Outcome out;
    auto end = FindHeadEnd(c.buf, c.searched);
    c.searched = c.buf.size();
    if (!end) {
      if (c.buf.size() > kMaxHeaderBytes) {
        out.kind = Outcome::kRefused;
        out.answer = HeadTooLarge().Answer();
      }
      return out;
    }
    if (*end > kMaxHeaderBytes) {
      out.kind = Outcome::kRefused;
      out.answer = HeadTooLarge().Answer();
      return out;
    }
    auto parsed = ParseRequestHead(std::string_view(c.buf).substr(0, *end));
    if (auto* refusal = std::get_if<HeadRefusal>(&parsed)) {
      out.kind = Outcome::kRefused;
      out.answer = refusal->Answer();
      return out;
    }
    out.kind = Outcome::kReady;
    out.ready = {c.fd, std::move(std::get<RequestHead>(parsed)), c.buf.substr(*end)};
    return out;
  }

  // Takes the connection an event is about; nullptr when it is gone (closed, or closed and its
  // descriptor reused) since the event.
  Conn* Claim(uint64_t tag) {
    size_t fd = static_cast<uint32_t>(tag);
    if (fd >= slots_.size()) return nullptr;
    Conn* c = slots_[fd].get();
    if (c == nullptr || !c->held || c->busy || c->generation != static_cast<uint32_t>(tag >> 32))
      return nullptr;
    c->busy = true;
    return c;
  }

  // Reads what a claimed connection has sent, without the lock.
  Outcome Read(Conn& c, std::vector<char>& scratch) {
    Outcome out;
    ssize_t n;
    do {
      n = ::recv(c.fd, scratch.data(), scratch.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      out.kind = Outcome::kAgain;
      return out;
    }
    if (n <= 0) {
      // The client went away (or closed its side before a whole head): nothing to answer.
      out.kind = Outcome::kGone;
      return out;
    }
    if (c.state == kClosing) {
      out.kind = Outcome::kDrained;
      return out;
    }
    c.buf.append(scratch.data(), static_cast<size_t>(n));
    out = Examine(c);
    out.received = static_cast<size_t>(n);
    return out;
  }

  // Books the outcome of Read; the connection is released (armed again), closed, or handed out
  // (returned).
  std::optional<ReadyConnection> Settle(Conn& c, Outcome& out) {
    switch (out.kind) {
      case Outcome::kGone:
        Drop(c);
        return std::nullopt;
      case Outcome::kAgain:
      case Outcome::kDrained:
        break;
      default:
        buffered_ += out.received;
        if (c.state == kIdle) Move(c, kHead);
        if (out.kind == Outcome::kReady) {
          Remove(c);
          return std::move(out.ready);
        }
        if (out.kind == Outcome::kRefused) {
          BeginClose(c, out.answer);
        } else if (!Fit(c)) {
          return std::nullopt;
        }
    }
    c.busy = false;
    Arm(c, EPOLL_CTL_MOD);
    return std::nullopt;
  }

  // Makes the timer fire by `deadline`.
  void Schedule(Clock::time_point deadline) {
    if (deadline >= timer_at_) return;
    timer_at_ = deadline;
    auto since = deadline.time_since_epoch();
    auto sec = std::chrono::duration_cast<std::chrono::seconds>(since);
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(sec.count());
    when.it_value.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - sec).count());
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    ::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &when, nullptr);
  }

  // The timer fired: closes what is overdue and sets the timer for the next deadline.
  void OnTimer() {
    uint64_t expirations;
    (void)!::read(timer_fd_, &expirations, sizeof expirations);
    timer_at_ = Clock::time_point::max();
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& list : lists_) {
      for (Conn* c = list.head; c != nullptr && c->deadline <= now;) {
        Conn* after = c->next;
        // A head that did not arrive in time, or an idle connection: closed without an answer,
        // as Go's server does. One being read is left to its reader, and looked at again soon.
        if (c->busy) {
          next = std::min(next, now + std::chrono::milliseconds(1));
        } else {
          Drop(*c);
        }
        c = after;
      }
      for (Conn* c = list.head; c != nullptr; c = c->next) {
        if (c->deadline > now) {
          next = std::min(next, c->deadline);
          break;
        }
      }
    }
    if (next != Clock::time_point::max()) Schedule(next);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kTimerTag;
    ::epoll_ctl(epfd_, EPOLL_CTL_MOD, timer_fd_, &ev);
  }

  void Run() {
    std::vector<char> scratch(kReadChunk);
    bool waiting = true;  // counted in waiting_
    Worker self;
    {
      std::lock_guard<std::mutex> lock(mu_);
      workers_.push_back(&self);
    }
    while (!stop_) {
      epoll_event ev{};
      int n = ::epoll_wait(epfd_, &ev, 1, -1);
      if (n != 1 || ev.data.u64 == kStopTag) continue;
      std::unique_lock<SpinningMutex> lock(conns_mu_);
      if (ev.data.u64 == kTimerTag) {
        OnTimer();
        continue;
      }
      Conn* c = Claim(ev.data.u64);
      if (c == nullptr) continue;
      lock.unlock();
      Outcome out = Read(*c, scratch);
      lock.lock();
      auto ready = Settle(*c, out);
      lock.unlock();
      if (!ready) continue;
      // This thread runs the request. When no other thread is left waiting, another one is
      // added at once while few threads are free for quick requests (those held by a request
      // for more than a look are not); else the monitor adds one should no request finish for a
      // while.
      auto now = Clock::now();
      self.since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
      if (--waiting_ == 0) {
        std::lock_guard<std::mutex> threads_lock(mu_);
        if (monitor_idle_) monitor_cv_.notify_one();
        if (threads_ - parked_ - Held(now) < prompt_threads_) AddThread();
      }
      dispatch_(std::move(*ready));
      self.since.store(0, std::memory_order_relaxed);
      finished_.fetch_add(1, std::memory_order_relaxed);
      // Back to waiting, unless enough threads wait already: a surplus thread parks, so that
      // few threads share the events.
      if (threads_now_ <= prompt_threads_ || waiting_ < prompt_threads_) {
        ++waiting_;
      } else if (!Park()) {
        waiting = false;
        break;
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(workers_, &self);
    if (waiting) --waiting_;
    threads_now_ = --threads_;
    done_.notify_all();
  }

  // Threads whose request has run for more than a look by `now`. Call with mu_ held.
  size_t Held(Clock::time_point now) const {
    auto before = (now - kLook).time_since_epoch().count();
    size_t held = 0;
    for (const Worker* w : workers_) {
      auto since = w->since.load(std::memory_order_relaxed);
      if (since != 0 && since < before) ++held;
    }
    return held;
  }

  // Waits until the thread is wanted again (true: it counts as waiting) or ends it (false) after
  // a while without work or on stop.
  bool Park() {
    std::unique_lock<std::mutex> lock(mu_);
    ++parked_;
    park_cv_.wait_for(lock, kThreadIdleExit, [&] { return unparks_ > 0 || stop_; });
    if (unparks_ > 0) {
      // Woken by AddThread, which counted this thread as waiting.
      --unparks_;
      return true;
    }
    --parked_;
    if (stop_ || threads_ > prompt_threads_) return false;
    ++waiting_;
    return true;
  }

  // Adds a thread when every thread has been running a request since the last look and none
  // finished: those requests wait on something (a slow client's body, another service) while
  // other connections may have requests ready. One thread per look while that lasts.
  void Monitor() {
    std::unique_lock<std::mutex> lock(mu_);
    bool busy_before = false;
    uint64_t finished_before = finished_;
    int quiet = 0;
    while (!stop_) {
      bool busy = waiting_ == 0;
      uint64_t finished = finished_;
      if (busy && busy_before && finished == finished_before) AddThread();
      busy_before = busy;
      finished_before = finished;
      quiet = busy ? 0 : quiet + 1;
      if (quiet >= kQuietLooks) {
        monitor_idle_ = true;
        monitor_cv_.wait(lock, [&] { return stop_ || waiting_ == 0; });
        monitor_idle_ = false;
        quiet = 0;
        busy_before = waiting_ == 0;
        finished_before = finished_;
      }
      monitor_cv_.wait_for(lock, kLook);
    }
  }

  Limits limits_;
  Dispatch dispatch_;
  int epfd_ = -1;
  int stop_fd_ = -1;
  int timer_fd_ = -1;
  std::atomic<size_t> total_{0};
  std::atomic<bool> stop_{false};
  size_t prompt_threads_ = 1;
  std::atomic<size_t> waiting_{0};      // threads waiting for events (not running a request)
  std::atomic<size_t> threads_now_{0};  // threads_, read without the lock
  std::atomic<uint64_t> finished_{0};   // requests run to their end
  std::thread monitor_;
  // The connections held; taken for every event and every connection coming back.
  SpinningMutex conns_mu_;
  // guarded by conns_mu_
  std::vector<std::unique_ptr<Conn>> slots_;  // by descriptor
  List lists_[kStates];
  uint32_t generation_ = 0;
  size_t buffered_ = 0;
  Clock::time_point timer_at_ = Clock::time_point::max();

  // The threads; taken when they start, park, end, and when every thread came to be busy.
  mutable std::mutex mu_;
  std::condition_variable done_;        // a thread ended
  std::condition_variable park_cv_;     // parked threads: wanted again, or stop
  std::condition_variable monitor_cv_;  // the monitor: stop, or every thread busy while it rests
  // guarded by mu_
  size_t threads_ = 0;
  std::vector<const Worker*> workers_;
  size_t parked_ = 0;
  size_t unparks_ = 0;  // parked threads woken and counted as waiting, not yet running
  bool monitor_idle_ = false;
};

HeadReader::HeadReader(Limits limits, Dispatch dispatch)
    : loop_(std::make_shared<Loop>(limits, std::move(dispatch))) {}
HeadReader::~HeadReader() { loop_->Stop(); }
Result<void> HeadReader::Start() { return loop_->Start(); }
void HeadReader::Stop() { loop_->Stop(); }
void HeadReader::Add(int fd) { loop_->Add(fd); }
std::optional<ReadyConnection> HeadReader::Return(int fd, std::string rest) {
  return loop_->Return(fd, std::move(rest));
}
void HeadReader::Close(int fd) { loop_->Close(fd); }
size_t HeadReader::connections() const { return loop_->connections(); }
size_t HeadReader::threads() const { return loop_->threads(); }

}  // namespace zarn::http
