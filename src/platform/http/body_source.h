#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace zarn::http {

// Receives body bytes; returning false stops reading (the read then fails).
using ContentReceiver = std::function<bool(const char* data, size_t size)>;

// The header of one part of a multipart/form-data body.
struct PartHeader {
  std::string name;          // form field name; empty for parts without one
  std::string filename;      // as sent; empty for value parts
  std::string content_type;  // as sent
};
using PartHeaderReceiver = std::function<bool(const PartHeader& header)>;

// Where a request body comes from. The body is a stream: it can be read once, either raw or as
// multipart parts. Not thread-safe; a request is served on one thread.
class BodySource {
 public:
  enum class State { kUnread, kRead, kFailed };

  virtual ~BodySource() = default;

  // Streams the raw body. Errors on a broken or truncated stream and when a receiver stops.
  [[nodiscard]] virtual Result<void> Read(const ContentReceiver& receiver) = 0;
  // Streams a multipart/form-data body part by part: `on_part` for each part header, then
  // `on_data` for its content in chunks. Errors: not multipart, missing boundary, malformed or
  // truncated body, a receiver that stopped.
  [[nodiscard]] virtual Result<void> ReadMultipart(const PartHeaderReceiver& on_part,
                                                   const ContentReceiver& on_data) = 0;

  State state() const { return state_; }

 protected:
  State state_ = State::kUnread;
};

// A body held in memory (tests, internal requests). Multipart reading is not offered.
std::unique_ptr<BodySource> StringBody(std::string body);

}  // namespace zarn::http
