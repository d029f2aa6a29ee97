#pragma once

// Test equipment for HTTP servers: a server on 127.0.0.1 port 0 run on its own thread, and a raw
// socket client that sends exact bytes (also malformed ones) and reads one answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/headers.h"
#include "platform/http/server.h"

namespace zarn::testing {

class TestServer {
 public:
  explicit TestServer(http::Handler handler) : server_(std::move(handler)) {
    auto listened = server_.Listen("127.0.0.1:0");
    if (!listened) throw std::runtime_error("listen: " + listened.error().Text());
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~TestServer() {
    server_.Stop();
    thread_.join();
  }
  int port() const { return server_.port(); }

 private:
  http::Server server_;
  std::thread thread_;
};

struct RawResponse {
  int status = 0;  // 0: no answer (connection closed or timed out)
  http::Headers headers;
  std::string body;
};

// One client connection. Every wait has a deadline (10 s).
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
    }
  }
  RawConnection(const RawConnection&) = delete;
  ~RawConnection() { ::close(fd_); }

  // False when the peer stopped taking data.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads one answer: by Content-Length, else until the connection closes. HEAD answers have
  // no body.
  RawResponse Read(bool head = false) {
    RawResponse r;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    std::string head_text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    r.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end;
    while (pos != std::string::npos && pos < head_text.size()) {
      size_t start = pos + 2;
      size_t next = head_text.find("\r\n", start);
      std::string line =
          head_text.substr(start, next == std::string::npos ? std::string::npos : next - start);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers.Add(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
      }
      pos = next;
    }
    if (head || r.status == 204 || r.status == 304) return r;
    if (r.headers.Has("Content-Length")) {
      size_t length = std::stoul(r.headers.Get("Content-Length"));
      while (buffer_.size() < length) {
        if (!Fill()) break;
      }
      r.body = buffer_.substr(0, length);
      buffer_.erase(0, std::min(length, buffer_.size()));
    } else {
      while (Fill()) {
      }
      r.body = std::move(buffer_);
      buffer_.clear();
    }
    return r;
  }

  // Every byte up to the server's close (or the deadline); closed() tells which.
  std::string ReadToClose() {
    while (Fill()) {
    }
    return std::exchange(buffer_, {});
  }
  bool closed() const { return closed_; }

  // True when the server closed the connection (no more bytes within the deadline is false).
  bool PeerClosed() {
    while (Fill()) {
    }
    return closed_;
  }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
  bool closed_ = false;
};

// Sends one request on a fresh connection and reads the answer.
inline RawResponse Exchange(int port, std::string_view request) {
  RawConnection c(port);
  c.Send(request);
  return c.Read(request.starts_with("HEAD "));
}

struct Part {
  std::string name;
  std::string filename;  // empty for a value part
  std::string content;
};

inline std::string MultipartBody(std::string_view boundary, const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + std::string(boundary) + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n";
    if (!p.filename.empty()) body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n" + p.content + "\r\n";
  }
  body += "--" + std::string(boundary) + "--\r\n";
  return body;
}

// A POST of a multipart body to `target`.
inline std::string MultipartRequest(std::string_view target, const std::vector<Part>& parts) {
  std::string body = MultipartBody("XyZb0undary", parts);
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=XyZb0undary\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace zarn::testing
