#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/http/body_source.h"
#include "platform/http/headers.h"
#include "platform/http/multipart_form.h"
#include "platform/http/url.h"

namespace zarn::http {

// One HTTP request as a handler sees it. Owned by the server for the duration of the request;
// whatever the request owns (the parsed multipart form and its temporary files) goes away with
// it. Not thread-safe.
class Request {
 public:
  // Splits and decodes the request target. Errors on a malformed target (not starting with "/",
  // bad %-escape in the path).
  static Result<std::unique_ptr<Request>> Make(std::string method, std::string target,
                                               Headers headers, std::unique_ptr<BodySource> body);

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  const std::string& method() const { return method_; }
  // The request target exactly as on the request line (path and query).
  const std::string& target() const { return target_; }
  // The decoded path ("%2F" is "/").
  const std::string& path() const { return path_; }
  // The query string as sent, without "?"; has_query() tells "/a?" from "/a".
  const std::string& raw_query() const { return raw_query_; }
  bool has_query() const { return has_query_; }
  // Query values in the order sent. A malformed query yields the pairs that did parse.
  const Values& query() const { return query_; }
  const Error& query_error() const { return query_error_; }
  const Headers& headers() const { return headers_; }
  std::string Header(std::string_view name) const { return headers_.Get(name); }

  // Path variables set by the router.
  const Values& vars() const { return vars_; }
  std::string Var(std::string_view name) const;
  void SetVars(Values vars) { vars_ = std::move(vars); }

  BodySource& body() { return *body_; }

  // Parses the body as multipart/form-data once; later calls return the same form or error.
  // File parts stay in memory while their total stays within max_memory bytes; larger ones go
  // to temporary files that are removed with the request. The query's errors count as parse
  // errors. The form lives as long as the request.
  [[nodiscard]] Result<const MultipartForm*> ParseMultipartForm(int64_t max_memory);
  // Values of the form field `key`: query values first, then those of the parsed body in the
  // order sent. Requires a successful ParseMultipartForm (else only the query counts).
  std::vector<std::string> FormValues(std::string_view key) const;

 private:
  Request() = default;

  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_query_;
  bool has_query_ = false;
  Values query_;
  Error query_error_;
  Headers headers_;
  Values vars_;
  std::unique_ptr<BodySource> body_;
  bool form_parsed_ = false;
  std::unique_ptr<MultipartForm> form_;
  Error form_error_;
};

}  // namespace zarn::http
