/*
 * Decodes a request body from a socket with a small state machine and gathers output for sending.
 * `BeginRequest` picks the first phase from the framing, and `ReadBody` then moves through the
 * phases, taking bytes from `ReadRaw` and chunk or trailer lines from `ReadLine`. Both consume the
 * same input buffer, so bytes received beyond the body stay there until `TakeInput` removes them.
 * Failures of the body are sticky until the next `BeginRequest`, while a failed send marks the
 * connection broken for good.
 */
#include "platform/http/connection_stream.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zarn::http {
namespace {

constexpr size_t kReadBuffer = 64 << 10;
constexpr size_t kWriteBuffer = 16 << 10;
// Chunk-size lines and trailer lines, as Go limits them.
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxTrailerBytes = 64 << 10;

// The numeric flags avoid a name lookup, which could block the request thread. On failure `ip` and
// `port` keep the values the caller gave them.
void Describe(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv,
                    sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The stream does not close `sock`; that stays with the caller.
ConnectionStream::ConnectionStream(int sock, std::string input, int stall_timeout_ms)
    : sock_(sock), stall_timeout_ms_(stall_timeout_ms), in_(std::move(input)) {}

// Resets the body state alone. Unread input, gathered output and the broken flag belong to the
// connection and carry over to the next request.
void ConnectionStream::BeginRequest(RequestHead head) {
  head_ = std::move(head);
  left_ = head_.framing.length;
  trailer_bytes_ = 0;
  body_error_.clear();
  framing_error_ = false;
  switch (head_.framing.kind) {
    case BodyFraming::Kind::kNone:
      phase_ = Phase::kDone;
      break;
    case BodyFraming::Kind::kLength:
      phase_ = Phase::kLength;
      break;
    case BodyFraming::Kind::kChunked:
      phase_ = Phase::kChunkSize;
      break;
  }
}

void ConnectionStream::BeginLoop(std::string loop_head) {
  loop_head_ = std::move(loop_head);
  loop_head_pos_ = 0;
  in_loop_ = true;
}

// Clearing the loop head matters when the loop stopped before reading it all, because `read` would
// otherwise still serve the remainder ahead of the body.
void ConnectionStream::EndLoop() {
  loop_head_.clear();
  loop_head_pos_ = 0;
  in_loop_ = false;
}

// Buffered bytes are checked first, since the socket would not report data that has already been
// received.
bool ConnectionStream::is_readable() const {
  return loop_head_pos_ < loop_head_.size() || in_pos_ < in_.size() || Poll(POLLIN);
}

bool ConnectionStream::is_writable() const { return Poll(POLLOUT); }

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  // The loop head is returned on its own, even when `size` has room for more; body bytes start
  // with the following call.
  if (loop_head_pos_ < loop_head_.size()) {
    size_t n = std::min(size, loop_head_.size() - loop_head_pos_);
    std::memcpy(ptr, loop_head_.data() + loop_head_pos_, n);
    loop_head_pos_ += n;
    return static_cast<ssize_t>(n);
  }
  // httplib's multipart parser drops whatever it holds while it looks for the first delimiter
  // line, so a read that ends inside that line loses the first part (and reads shorter than the
  // line lose the form). Its reads of the body are therefore filled: `size` bytes, or the rest of
  // the body, however the client's bytes arrive (TCP segments, small chunks).
  size_t got = 0;
  // With `size` 4096 and chunks of 1000 bytes, this takes four whole chunks and 96 bytes of the
  // fifth, and the next call continues inside that chunk.
  while (got < size) {
    ssize_t n = ReadBody(ptr + got, size - got);
    // A failure after some bytes is reported by the next read.
    if (n < 0) return got > 0 ? static_cast<ssize_t>(got) : -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Returns -1 so that callers can fail in one statement. `framing` separates malformed input from a
// stream that merely ended or stalled.
ssize_t ConnectionStream::Fail(std::string error, bool framing) {
  phase_ = Phase::kFailed;
  body_error_ = std::move(error);
  framing_error_ = framing;
  return -1;
}

ssize_t ConnectionStream::ReadBody(char* ptr, size_t size) {
  std::string line;
  // A `break` below leaves the switch, not the loop, so phases that yield no body bytes run on to
  // the next one within the same call.
  while (true) {
    switch (phase_) {
      case Phase::kHead:
      case Phase::kDone:
        return 0;
      case Phase::kFailed:
        return -1;
      case Phase::kLength:
      case Phase::kChunkData: {
        if (size == 0) return 0;
        // The minimum is taken in 64 bits because `left_` may exceed `size_t`. It also stops the
        // read at the end of the body or chunk, so what follows stays in the input buffer.
        ssize_t n = ReadRaw(ptr, static_cast<size_t>(std::min<uint64_t>(size, left_)));
        if (n <= 0) return Fail("unexpected EOF", false);
        left_ -= static_cast<uint64_t>(n);
        if (left_ == 0) phase_ = phase_ == Phase::kLength ? Phase::kDone : Phase::kChunkEnd;
        return n;
      }
      case Phase::kChunkEnd: {
        // The two bytes are read singly, as they may arrive in separate receives.
        char crlf[2];
        for (char& c : crlf) {
          if (ReadRaw(&c, 1) != 1) return Fail("unexpected EOF", false);
        }
        if (crlf[0] != '\r' || crlf[1] != '\n') return Fail("malformed chunked encoding", true);
        phase_ = Phase::kChunkSize;
        break;
      }
      case Phase::kChunkSize: {
        if (!ReadLine(line, kMaxChunkLine)) {
          // `ReadLine` returns false both for an overlong line, where it has already called
          // `Fail`, and for ended input, where it has not. `framing_error_` tells them apart and
          // keeps the first error text.
          return framing_error_ ? -1 : Fail("unexpected EOF", false);
        }
        // Go's reading: trailing white space and extensions go; what is left is hex digits
        // only (no sign, no "0x", no inner space), at most 16 of them.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
          line.pop_back();
        // "1A;ext=1" becomes "1A", which the loop below turns into 1 * 16 + 10 = 26 bytes.
        line = line.substr(0, line.find(';'));
        if (line.empty()) return Fail("empty hex number for chunk length", true);
        uint64_t n = 0;
        for (size_t i = 0; i < line.size(); ++i) {
          int v = HexValue(line[i]);
          if (v < 0) return Fail("invalid byte in chunk length", true);
          // Sixteen digits fill the 64 bits of `n`, so a seventeenth is refused before the shift
          // could lose the top ones. Leading zeros count as digits too.
          if (i == 16) return Fail("http chunk length too large", true);
          n = n << 4 | static_cast<uint64_t>(v);
        }
        left_ = n;
        phase_ = n == 0 ? Phase::kTrailer : Phase::kChunkData;
        break;
      }
      // Trailer fields are checked for a colon and a total size, then dropped. They must still be
      // read up to the blank line, or they would be taken for the start of the next request.
      case Phase::kTrailer: {
        if (!ReadLine(line, kMaxChunkLine)) {
          return framing_error_ ? -1 : Fail("unexpected EOF", false);
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
          phase_ = Phase::kDone;
          return 0;
        }
        trailer_bytes_ += line.size();
        if (trailer_bytes_ > kMaxTrailerBytes || line.find(':') == std::string::npos) {
          return Fail("malformed chunked encoding", true);
        }
        break;
      }
    }
  }
}

// A CR before the LF is left in `line` for the caller to strip.
bool ConnectionStream::ReadLine(std::string& line, size_t max) {
  line.clear();
  while (true) {
    if (in_pos_ == in_.size()) {
      char c;
      // Asking for one byte makes `ReadRaw` refill the whole buffer, so the rest of the line is
      // usually scanned in bulk by the other branch.
      if (ReadRaw(&c, 1) != 1) return false;
      if (c == '\n') return true;
      line.push_back(c);
    } else {
      size_t lf = in_.find('\n', in_pos_);
      size_t end = lf == std::string::npos ? in_.size() : lf;
      line.append(in_, in_pos_, end - in_pos_);
      in_pos_ = lf == std::string::npos ? end : lf + 1;
      // A line must stay below `max`: with 4096, a line of 4095 bytes passes and one of 4096
      // fails, whether or not its LF was found.
      if (lf != std::string::npos && line.size() < max) return true;
    }
    if (line.size() >= max) {
      Fail("header line too long", true);
      return false;
    }
  }
}

ssize_t ConnectionStream::ReadRaw(char* ptr, size_t size) {
  if (in_pos_ == in_.size()) {
    // Gathered output goes out before waiting for input. Otherwise a client that awaits those
    // bytes before sending more would leave both sides waiting.
    if (!Flush()) return -1;
    in_.resize(kReadBuffer);
    in_pos_ = 0;
    ssize_t n;
    while (true) {
      n = ::recv(sock_, in_.data(), in_.size(), 0);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      // Retries once the socket is ready. If the wait runs out, `n` stays -1 and the stall is
      // reported as an error.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && Poll(POLLIN)) continue;
      break;
    }
    // Trims the buffer to what arrived. After an end or error it is empty, matching `in_pos_` of
    // 0, so stale bytes cannot be read as input.
    in_.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n <= 0) return n;
  }
  size_t n = std::min(size, in_.size() - in_pos_);
  std::memcpy(ptr, in_.data() + in_pos_, n);
  in_pos_ += n;
  return static_cast<ssize_t>(n);
}

// Call this once the body has been read to its end; before that, the result would begin with the
// remaining body bytes.
std::string ConnectionStream::TakeInput() {
  std::string rest = in_.substr(in_pos_);
  in_.clear();
  in_pos_ = 0;
  return rest;
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (broken_) return -1;
  // Claims success so that httplib's loop carries on as if its answer had been sent.
  if (in_loop_) return static_cast<ssize_t>(size);
  if (out_.size() + size <= kWriteBuffer) {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  // With 10000 bytes gathered, a write of 7000 would pass the 16384 limit, so the old bytes go out
  // first and the new ones are gathered. A write of 20000 is sent directly after the flush, which
  // keeps the order.
  if (!Flush()) return -1;
  if (size < kWriteBuffer) {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  return Send(ptr, size) ? static_cast<ssize_t>(size) : -1;
}

bool ConnectionStream::Flush() {
  if (broken_) return false;
  if (out_.empty()) return true;
  bool sent = Send(out_.data(), out_.size());
  // The buffer is emptied even when sending failed, as part of it may already be on the wire and
  // must not be sent twice.
  out_.clear();
  return sent;
}

bool ConnectionStream::Send(const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // would by default end the process.
    ssize_t n = ::send(sock_, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Poll(POLLOUT)) continue;
    if (n <= 0) {
      broken_ = true;
      return false;
    }
    // `send` may accept only part of the data, so the loop goes on with the remainder.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// True when the socket is ready (or in error, which the next call reports).
bool ConnectionStream::Poll(short events) const {
  pollfd p{sock_, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, stall_timeout_ms_);
  } while (rc < 0 && errno == EINTR);
  // A result of 0 means the time ran out, which callers treat as a failed read or write.
  return rc > 0;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // If the address cannot be obtained, for instance because the peer has already disconnected, the
  // outputs are left unchanged.
  if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    Describe(addr, len, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    Describe(addr, len, ip, port);
}

}  // namespace zarn::http
