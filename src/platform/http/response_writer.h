#pragma once

#include <string_view>

#include "platform/http/headers.h"

namespace zarn::http {

// How a handler answers. Header fields must be set before WriteHeader (or the first Write, which
// implies status 200); the first status written wins. Not thread-safe.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Headers& header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
};

// Go's http.Error: a plain-text answer "<message>\n" with nosniff.
void WriteError(ResponseWriter& w, std::string_view message, int status);

}  // namespace zarn::http
