#pragma once

#include <string>
#include <string_view>

#include "platform/http/response_writer.h"

namespace zarn::http {

// A ResponseWriter that keeps what was written, for tests and in-process calls.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;

  // 200 when nothing was written.
  int status() const { return status_ == 0 ? 200 : status_; }
  bool wrote_header() const { return status_ != 0; }
  const std::string& body() const { return body_; }
  const Headers& headers() const { return headers_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

}  // namespace zarn::http
