#pragma once

// Building multipart/form-data POST requests (the gatekeeper's key request is one). The request
// is built whole in memory and not sent; gatekeeper_client.h sends it.

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/http/client.h"

namespace zarn::deployment {

// An open file whose content becomes a file part; closed when the request body is built.
class FormFile {
 public:
  // Opens `path` for reading; the error names the path and the system's reason.
  [[nodiscard]] static Result<FormFile> Open(const std::string& path);

  const std::string& path() const { return path_; }
  std::FILE* file() const { return file_.get(); }
  void Close() { file_.reset(); }

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::string path_;
  std::unique_ptr<std::FILE, FileCloser> file_;
};

// One field of a form: plain bytes (a field part) or an open file (a file part).
struct FormValue {
  std::string name;
  std::variant<std::string, FormFile> value;
};

// A POST to `url` whose body holds one part per value, in order, between a random boundary:
// a field part carries `Content-Disposition: form-data; name="<name>"`, a file part adds
// `; filename="<path as opened>"` and `Content-Type: application/octet-stream`. The header
// "Content-Type" is "multipart/form-data; boundary=<boundary>". Every file is closed once the
// body is built. A file that cannot be read fails the whole request (the read error as it is).
[[nodiscard]] Result<http::ClientRequest> MultipartFormDataRequest(const std::string& url,
                                                                   std::vector<FormValue> values);

}  // namespace zarn::deployment
