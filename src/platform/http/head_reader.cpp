#include "platform/http/head_reader.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/file.h"

namespace zarn::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 << 10;

}  // namespace

class HeadReader::Loop {
 public:
  Loop(Limits limits, Dispatch dispatch) : limits_(limits), dispatch_(std::move(dispatch)) {}
  ~Loop() {
    Stop();
    if (epfd_ >= 0) ::close(epfd_);
    if (wake_ >= 0) ::close(wake_);
  }

  Result<void> Start() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epfd_ < 0 || wake_ < 0) return std::unexpected(Errorf("epoll: {}", base::ErrnoText(errno)));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_, &ev);
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
      return std::unexpected(Errorf("http: head reader thread: {}", e.what()));
    }
    return {};
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    // The thread has closed what it held; what is still on its way is closed here.
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    for (auto& item : inbox_) {
      ::close(item.fd);
      --total_;
    }
    inbox_.clear();
  }

  enum class Kind { kAdd, kReturn, kClose };
  void Post(Kind kind, int fd, std::string rest) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (kind == Kind::kAdd) ++total_;
      if (!stopped_) {
        inbox_.push_back({kind, fd, std::move(rest)});
        if (inbox_.size() > 1) return;  // a wake-up is on its way
      } else {
        ::close(fd);
        --total_;
        return;
      }
    }
    Wake();
  }

  size_t connections() const { return total_; }

 private:
  enum State { kHead, kIdle, kClosing, kStates };
  struct Conn {
    int fd = -1;
    State state = kHead;
    std::string buf;
    size_t searched = 0;
    Clock::time_point deadline;
    std::list<int>::iterator pos;
  };
  struct Item {
    Kind kind;
    int fd;
    std::string rest;
  };

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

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

  // Puts `c` at the end of the list of `state` with that state's time-out from now. Lists stay
  // ordered by deadline because every entry of one list has the same time-out.
  void Move(Conn& c, State state) {
    lists_[c.state].erase(c.pos);
    c.state = state;
    c.deadline = Clock::now() + Timeout(state);
    c.pos = lists_[state].insert(lists_[state].end(), c.fd);
  }

  Conn& Insert(int fd, State state, std::string buf) {
    Conn& c = conns_[fd];
    c.fd = fd;
    c.state = state;
    c.buf = std::move(buf);
    c.searched = 0;
    buffered_ += c.buf.size();
    c.deadline = Clock::now() + Timeout(state);
    c.pos = lists_[state].insert(lists_[state].end(), fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    return c;
  }

  // Forgets `c`; the caller closes its socket or hands it on.
  void Remove(Conn& c) {
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
    lists_[c.state].erase(c.pos);
    buffered_ -= c.buf.size();
    conns_.erase(c.fd);
  }

  void Drop(Conn& c) {
    int fd = c.fd;
    Remove(c);
    --total_;
    ::close(fd);
  }

  // Sends `answer` (if any) and lets the client read it before the socket closes.
  void BeginClose(Conn& c, std::string_view answer) {
    if (!answer.empty()) (void)!::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(c.fd, SHUT_WR);
    buffered_ -= c.buf.size();
    c.buf.clear();
    c.buf.shrink_to_fit();
    Move(c, kClosing);
  }

  // Closes one connection to make room. False when none is held here.
  bool Evict() {
    for (State s : {kClosing, kIdle, kHead}) {
      if (!lists_[s].empty()) {
        Drop(conns_.at(lists_[s].front()));
        return true;
      }
    }
    return false;
  }

  // Looks for a complete head in what `c` has sent; false when `c` is gone.
  bool Examine(Conn& c) {
    auto end = FindHeadEnd(c.buf, c.searched);
    c.searched = c.buf.size();
    if (!end) {
      if (c.buf.size() > kMaxHeaderBytes) BeginClose(c, HeadTooLarge().Answer());
      return true;
    }
    if (*end > kMaxHeaderBytes) {
      BeginClose(c, HeadTooLarge().Answer());
      return true;
    }
    auto parsed = ParseRequestHead(std::string_view(c.buf).substr(0, *end));
    if (auto* refusal = std::get_if<HeadRefusal>(&parsed)) {
      BeginClose(c, refusal->Answer());
      return true;
    }
    ReadyConnection ready{c.fd, std::move(std::get<RequestHead>(parsed)), c.buf.substr(*end)};
    Remove(c);
    dispatch_(std::move(ready));
    return false;
  }

  void OnReadable(Conn& c) {
    ssize_t n;
    do {
      n = ::recv(c.fd, scratch_.data(), scratch_.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // The client went away (or closed its side before a whole head): nothing to answer.
      Drop(c);
      return;
    }
    if (c.state == kClosing) return;  // drained and dropped
    if (c.state == kIdle) Move(c, kHead);
    c.buf.append(scratch_.data(), static_cast<size_t>(n));
    buffered_ += static_cast<size_t>(n);
    int fd = c.fd;
    if (!Examine(c)) return;
    // Over the memory budget: the largest heads go first.
    while (buffered_ > limits_.max_buffered_bytes) {
      Conn* largest = nullptr;
      for (int h : lists_[kHead]) {
        Conn& k = conns_.at(h);
        if (largest == nullptr || k.buf.size() > largest->buf.size()) largest = &k;
      }
      if (largest == nullptr) break;
      bool self = largest->fd == fd;
      Drop(*largest);
      if (self) break;
    }
  }

  void TakeInbox() {
    std::vector<Item> items;
    {
      std::lock_guard<std::mutex> lock(mu_);
      items.swap(inbox_);
    }
    for (auto& item : items) {
      if (item.kind == Kind::kAdd) {
        ::fcntl(item.fd, F_SETFL, ::fcntl(item.fd, F_GETFL) | O_NONBLOCK);
        while (total_ > limits_.max_connections && Evict()) {
        }
        if (total_ > limits_.max_connections) {
          --total_;
          ::close(item.fd);
          continue;
        }
        Insert(item.fd, kHead, {});
      } else if (item.kind == Kind::kClose) {
        Conn& c = Insert(item.fd, kIdle, {});
        BeginClose(c, {});
      } else if (item.rest.empty()) {
        Insert(item.fd, kIdle, {});
      } else {
        Examine(Insert(item.fd, kHead, std::move(item.rest)));
      }
    }
  }

  void Expire() {
    auto now = Clock::now();
    for (auto& list : lists_) {
      while (!list.empty()) {
        Conn& c = conns_.at(list.front());
        if (c.deadline > now) break;
        // A head that did not arrive in time, or an idle connection: closed without an answer,
        // as Go's server does.
        Drop(c);
      }
    }
  }

  int NextTimeoutMs() const {
    auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    for (const auto& list : lists_) {
      if (!list.empty()) next = std::min(next, conns_.at(list.front()).deadline);
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::max<int64_t>(ms + 1, 0));
  }

  void Run() {
    scratch_.resize(kReadChunk);
    std::vector<epoll_event> events(256);
    while (true) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) break;
      }
      int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), NextTimeoutMs());
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wake_) {
          uint64_t count;
          (void)!::read(wake_, &count, sizeof count);
          continue;
        }
        auto it = conns_.find(fd);
        if (it != conns_.end()) OnReadable(it->second);
      }
      TakeInbox();
      Expire();
    }
    std::vector<int> fds;
    for (auto& [fd, c] : conns_) fds.push_back(fd);
    for (int fd : fds) Drop(conns_.at(fd));
  }

  Limits limits_;
  Dispatch dispatch_;
  int epfd_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::vector<char> scratch_;
  // Owned by the reader thread.
  std::unordered_map<int, Conn> conns_;
  std::list<int> lists_[kStates];
  size_t buffered_ = 0;
  std::atomic<size_t> total_{0};
  std::mutex mu_;
  // guarded by mu_
  std::vector<Item> inbox_;
  bool stop_ = false;
  bool stopped_ = false;
};

HeadReader::HeadReader(Limits limits, Dispatch dispatch)
    : loop_(std::make_unique<Loop>(limits, std::move(dispatch))) {}
HeadReader::~HeadReader() = default;
Result<void> HeadReader::Start() { return loop_->Start(); }
void HeadReader::Stop() { loop_->Stop(); }
void HeadReader::Add(int fd) { loop_->Post(Loop::Kind::kAdd, fd, {}); }
void HeadReader::Return(int fd, std::string rest) {
  loop_->Post(Loop::Kind::kReturn, fd, std::move(rest));
}
void HeadReader::Close(int fd) { loop_->Post(Loop::Kind::kClose, fd, {}); }
size_t HeadReader::connections() const { return loop_->connections(); }

}  // namespace zarn::http
