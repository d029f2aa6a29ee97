#include "platform/http/head_reader.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarn::http {
namespace {

using std::chrono::milliseconds;

// A HeadReader with short limits whose dispatched connections are collected.
class HeadReaderTest : public ::testing::Test {
 protected:
  void Start(HeadReader::Limits limits) {
    reader_ = std::make_unique<HeadReader>(limits, [this](ReadyConnection ready) {
      std::lock_guard<std::mutex> lock(mu_);
      ready_.push_back(std::move(ready));
      cv_.notify_all();
    });
    ASSERT_TRUE(reader_->Start());
  }
  void TearDown() override {
    if (reader_) reader_->Stop();
    for (auto& r : ready_) ::close(r.fd);
    for (int fd : clients_) ::close(fd);
  }

  // A connected pair: the server end goes to the reader, the client end is returned.
  int Connect() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    clients_.push_back(fds[0]);
    reader_->Add(fds[1]);
    return fds[0];
  }
  static void Send(int fd, std::string_view data) {
    ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // True when the reader closed the client's peer within `timeout` (it reads EOF).
  static bool ClosedWithin(int fd, milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[256];
    return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0;
  }
  // Everything the reader sends until it closes (2 s deadline per read).
  static std::string ReadAll(int fd) {
    std::string out;
    char buf[4096];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  ReadyConnection WaitReady() {
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !ready_.empty(); }));
    if (ready_.empty()) return {};
    ReadyConnection r = std::move(ready_.front());
    ready_.erase(ready_.begin());
    return r;
  }

  std::unique_ptr<HeadReader> reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ReadyConnection> ready_;
  std::vector<int> clients_;
};

TEST_F(HeadReaderTest, HandsOnHeadsSentInPiecesWithWhatFollows) {
  Start({});
  int c = Connect();
  // The blank line is split across reads.
  for (std::string_view piece : {"GET /a HT", "TP/1.1\r\nHost: t\r", "\n\r", "\nGET /b"}) {
    Send(c, piece);
    std::this_thread::sleep_for(milliseconds(20));
  }
  auto ready = WaitReady();
  EXPECT_EQ(ready.head.target, "/a");
  EXPECT_EQ(ready.rest, "GET /b");
  EXPECT_EQ(reader_->connections(), 1u);
  reader_->Close(ready.fd);
}

TEST_F(HeadReaderTest, ClosesHeadsThatDoNotArriveInTimeAndIdleConnections) {
  HeadReader::Limits limits;
  limits.header_timeout = milliseconds(300);
  limits.idle_timeout = milliseconds(150);
  Start(limits);
  int partial = Connect();
  Send(partial, "GET / HTTP/1.1\r\nHo");
  int silent = Connect();
  // Trickling bytes does not extend the head's time.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    Send(partial, "s");
  }
  EXPECT_TRUE(ClosedWithin(partial, milliseconds(1000)));
  EXPECT_TRUE(ClosedWithin(silent, milliseconds(1000)));

  // A connection back from a request is closed after the idle time-out.
  int kept = Connect();
  Send(kept, "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  auto ready = WaitReady();
  reader_->Return(ready.fd, "");
  EXPECT_TRUE(ClosedWithin(kept, milliseconds(1000)));
  EXPECT_EQ(reader_->connections(), 0u);
}

TEST_F(HeadReaderTest, IdleConnectionsGoFirstWhenFull) {
  HeadReader::Limits limits;
  limits.max_connections = 3;
  Start(limits);
  int idle = Connect();
  Send(idle, "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  auto ready = WaitReady();
  reader_->Return(ready.fd, "");
  int slow1 = Connect();
  Send(slow1, "GET / HT");
  int slow2 = Connect();
  Send(slow2, "GET / HT");
  std::this_thread::sleep_for(milliseconds(50));
  // Full: the idle connection makes room, then the oldest unfinished head.
  Connect();
  EXPECT_TRUE(ClosedWithin(idle, milliseconds(1000)));
  EXPECT_FALSE(ClosedWithin(slow1, milliseconds(100)));
  Connect();
  EXPECT_TRUE(ClosedWithin(slow1, milliseconds(1000)));
  EXPECT_FALSE(ClosedWithin(slow2, milliseconds(100)));
  EXPECT_EQ(reader_->connections(), 3u);
}

TEST_F(HeadReaderTest, AnswersRefusedAndOversizedHeadsAndCloses) {
  Start({});
  int bad = Connect();
  Send(bad, "GET /x HTTP/1.1 junk\r\nHost: t\r\n\r\n");
  int big = Connect();
  Send(big, "GET / HTTP/1.1\r\n");
  std::string line = "X: " + std::string(8000, 'x') + "\r\n";
  for (size_t sent = 0; sent <= kMaxHeaderBytes; sent += line.size()) Send(big, line);
  EXPECT_EQ(ReadAll(bad),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
            "close\r\n\r\n400 Bad Request");
  EXPECT_EQ(ReadAll(big),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_TRUE(ready_.empty());
}

// A dispatch runs its request on the thread that read the head; while requests run, other heads
// are still read and dispatched: at once while there are few threads, and by the monitor's added
// threads when every thread is held by requests that wait.
TEST_F(HeadReaderTest, ReadsOtherHeadsWhileDispatchesRun) {
  struct Case {
    std::string name;
    size_t prompt_threads;
    int blocked;
  };
  std::vector<Case> cases = {{"a prompt thread", 0, 1}, {"threads the monitor adds", 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool open = false;
    int running = 0;
    HeadReader::Limits limits;
    limits.prompt_threads = c.prompt_threads;
    limits.max_threads = 8;
    reader_ = std::make_unique<HeadReader>(limits, [&](ReadyConnection ready) {
      if (ready.head.target == "/blocks") {
        std::unique_lock<std::mutex> lock(gate_mu);
        ++running;
        gate_cv.notify_all();
        gate_cv.wait(lock, [&] { return open; });
      }
      std::lock_guard<std::mutex> lock(mu_);
      ready_.push_back(std::move(ready));
      cv_.notify_all();
    });
    ASSERT_TRUE(reader_->Start());
    for (int i = 0; i < c.blocked; ++i) {
      Send(Connect(), "GET /blocks HTTP/1.1\r\nHost: t\r\n\r\n");
      std::unique_lock<std::mutex> lock(gate_mu);
      EXPECT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(5), [&] { return running > i; }));
    }
    Send(Connect(), "GET /other HTTP/1.1\r\nHost: t\r\n\r\n");
    auto other = WaitReady();
    EXPECT_EQ(other.head.target, "/other");
    EXPECT_GE(reader_->threads(), static_cast<size_t>(c.blocked) + 1);
    {
      std::lock_guard<std::mutex> lock(gate_mu);
      open = true;
    }
    gate_cv.notify_all();
    for (int i = 0; i < c.blocked; ++i) EXPECT_EQ(WaitReady().head.target, "/blocks");
    ::close(other.fd);
    reader_->Stop();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& r : ready_) ::close(r.fd);
    ready_.clear();
  }
}

// A connection coming back with input already received: a complete head is handed straight back
// to the caller, a partial one waits here for the rest, a refused one is answered and closed.
TEST_F(HeadReaderTest, ReturnHandsBackAHeadAlreadyReceived) {
  Start({});
  struct Case {
    std::string name;
    std::string rest;   // given back with the connection
    std::string later;  // sent by the client afterwards
    std::string handed_back;
    std::string dispatched;
    std::string answer;  // when refused: the answer before the close
  };
  std::vector<Case> cases = {
      {"complete head and more", "GET /b HTTP/1.1\r\nHost: t\r\n\r\nGET /c", "", "/b", "", ""},
      {"partial head", "GET /b HTTP/1.1\r\nHo", "st: t\r\n\r\n", "", "/b", ""},
      {"refused head", "GET /b HTTP/1.1 junk\r\nHost: t\r\n\r\n", "", "", "",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
       "close\r\n\r\n400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int client = Connect();
    Send(client, "GET /a HTTP/1.1\r\nHost: t\r\n\r\n");
    auto first = WaitReady();
    ASSERT_EQ(first.head.target, "/a");
    auto next = reader_->Return(first.fd, c.rest);
    ASSERT_EQ(next.has_value(), !c.handed_back.empty());
    if (next) {
      EXPECT_EQ(next->head.target, c.handed_back);
      EXPECT_EQ(next->rest, "GET /c");
      reader_->Close(next->fd);
      EXPECT_TRUE(ClosedWithin(client, milliseconds(1000)));
    }
    if (!c.later.empty()) Send(client, c.later);
    if (!c.dispatched.empty()) {
      auto ready = WaitReady();
      EXPECT_EQ(ready.head.target, c.dispatched);
      EXPECT_EQ(ready.rest, "");
      reader_->Close(ready.fd);
    }
    if (!c.answer.empty()) {
      EXPECT_EQ(ReadAll(client), c.answer);
    }
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_TRUE(ready_.empty());
  }
}

}  // namespace
}  // namespace zarn::http
