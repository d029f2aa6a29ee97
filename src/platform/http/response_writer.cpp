/*
 * Sends plain-text errors through any ResponseWriter, and records answers in memory, where status
 * 0 means that none was set yet.
 */
#include "platform/http/response_writer.h"

#include <string>

#include "platform/http/response_recorder.h"

namespace zarn::http {

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

void ResponseRecorder::WriteHeader(int status) {
  // Later calls are ignored: 404 followed by 500 stays 404.
  if (status_ == 0) status_ = status;
}

void ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

}  // namespace zarn::http
