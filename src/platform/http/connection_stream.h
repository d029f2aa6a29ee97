#pragma once

// One client connection while a request thread serves it. The head was read and checked before
// (see HeadReader); the stream reads the body exactly as its framing delimits it, so nothing
// past the body is read as part of the request. Writes are gathered and sent before the stream
// next waits for input or is flushed.
//
// It is also a stream for cpp-httplib's request loop, which is only run to parse a multipart
// body: between BeginLoop and EndLoop the stream plays back a head written for the loop, then the
// body, then an end of stream, and drops what the loop writes.
//
// Not thread-safe: one request thread owns the stream at a time.

#include <httplib.h>

#include <cstddef>
#include <string>

#include "platform/http/request_head.h"

namespace zarn::http {

class ConnectionStream : public httplib::Stream {
 public:
  // `input`: bytes already received past the head. A read or write that makes no progress for
  // `stall_timeout_ms` fails.
  ConnectionStream(int sock, std::string input, int stall_timeout_ms);

  // Starts a request.
  void BeginRequest(RequestHead head);
  const RequestHead& head() const { return head_; }

  // Hands the rest of the request to httplib's request loop: `loop_head` is what the loop parses;
  // what it writes is dropped until EndLoop.
  void BeginLoop(std::string loop_head);
  void EndLoop();

  bool is_readable() const override;
  bool is_writable() const override;
  // The loop head, then the decoded body. Body reads are filled: `size` bytes unless the body
  // ends first (httplib's multipart parser depends on it).
  ssize_t read(char* ptr, size_t size) override;
  // Gathers `ptr` for sending; dropped inside the request loop.
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return sock_; }

  // Reads decoded body bytes: > 0 bytes, 0 at the end of the body, -1 on a failure (see
  // body_error()).
  ssize_t ReadBody(char* ptr, size_t size);
  bool body_done() const { return phase_ == Phase::kDone; }
  // Why the body failed: Go's texts ("unexpected EOF", "invalid byte in chunk length", ...).
  const std::string& body_error() const { return body_error_; }
  // The body broke its framing (a bad chunk): the request cannot be answered normally and the
  // connection cannot go on.
  bool framing_error() const { return framing_error_; }

  // Sends what write() gathered. False when the connection is broken.
  bool Flush();
  // Bytes received but not read: the start of the next request.
  std::string TakeInput();

 private:
  enum class Phase { kHead, kLength, kChunkSize, kChunkData, kChunkEnd, kTrailer, kDone, kFailed };

  // Raw input: up to `size` bytes from the buffer or the socket; 0 at end of stream, -1 on
  // error or stall.
  ssize_t ReadRaw(char* ptr, size_t size);
  // One line without its LF; false at end of stream or when longer than `max`.
  bool ReadLine(std::string& line, size_t max);
  ssize_t Fail(std::string error, bool framing);
  bool Send(const char* data, size_t size);
  bool Poll(short events) const;

  int sock_;
  int stall_timeout_ms_;
  std::string in_;
  size_t in_pos_ = 0;
  std::string loop_head_;
  size_t loop_head_pos_ = 0;
  RequestHead head_;
  Phase phase_ = Phase::kDone;
  uint64_t left_ = 0;  // of the body (kLength) or of the chunk (kChunkData)
  size_t trailer_bytes_ = 0;
  std::string body_error_;
  bool framing_error_ = false;
  std::string out_;
  bool broken_ = false;
  bool in_loop_ = false;
};

}  // namespace zarn::http
