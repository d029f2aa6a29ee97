#pragma once

// The request line and header fields of one HTTP/1.x request, read strictly: whatever cannot be
// framed unambiguously is refused, with the answer Go's server gives, so that no byte of a
// refused request is ever read as the start of another.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/http/headers.h"

namespace zarn::http {

// Request line and header section together may use this much, like Go's default (1 MiB plus
// slack); a longer head is answered 431.
inline constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;
// Longer request lines are answered 414, longer header lines 400.
inline constexpr size_t kMaxRequestLine = 8192;
inline constexpr size_t kMaxHeaderLine = 8192;

// How the body of a request is delimited.
struct BodyFraming {
  enum class Kind { kNone, kLength, kChunked };
  Kind kind = Kind::kNone;
  uint64_t length = 0;  // kLength only; never 0 (that is kNone)
};

struct RequestHead {
  std::string method;
  std::string target;
  int minor_version = 1;  // HTTP/1.x
  // The fields as sent, minus Transfer-Encoding (and Content-Length when the body is chunked).
  Headers headers;
  BodyFraming framing;
  // The connection ends after the answer: "Connection: close", HTTP/1.0 without keep-alive, or
  // both Transfer-Encoding and Content-Length sent.
  bool close = false;
};

// A request refused before any handler sees it; the connection closes after `Answer()`.
struct HeadRefusal {
  int status = 400;
  std::string status_text;  // after the code on the status line: "Bad Request: invalid header name"
  std::string body;

  // The whole answer: status line, headers, body.
  std::string Answer() const;
};

// Where the head in `data` ends: the offset just past its blank line (CRLF CRLF, or bare LFs),
// or nullopt when it is not complete yet. `from` is where to start looking (bytes before it were
// already searched).
std::optional<size_t> FindHeadEnd(std::string_view data, size_t from = 0);

// Parses a complete head (through its blank line).
std::variant<RequestHead, HeadRefusal> ParseRequestHead(std::string_view head);

// The answer to a head longer than kMaxHeaderBytes.
HeadRefusal HeadTooLarge();

}  // namespace zarn::http
