/*
 * Assembles a multipart/form-data POST in one string, taking file content from handles that
 * FormFile::Open opened earlier. The builder draws a random boundary, appends the parts in order
 * and keeps the first read failure until the loop ends, so that the remaining files are still
 * closed before the error is returned.
 */
#include "deployment/access/multipart_request.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>

namespace zarn::deployment {

namespace {

// Quotes and backslashes of a disposition parameter are escaped with a backslash.
std::string EscapeQuotes(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Result<std::string> RandomBoundary() {
  // 30 random bytes become 60 hex digits, within the 70 characters multipart allows for a
  // boundary.
  unsigned char bytes[30];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return std::unexpected(PlainError("multipart: no random boundary"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b;
  for (unsigned char c : bytes) {
    b += kHex[c >> 4];
    b += kHex[c & 15];
  }
  return b;
}

// Failures keep the C library's words ("Is a directory"), not base::ErrnoText's: callers match
// them.
Result<void> AppendFile(std::string& body, FormFile& f) {
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.file())) > 0) body.append(buf, n);
  // fread gives 0 both at the end of the file and on a failure; ferror tells the two apart.
  if (std::ferror(f.file()) != 0) {
    return std::unexpected(Errorf("read {}: {}", f.path(), std::strerror(errno)));
  }
  return {};
}

}  // namespace

Result<FormFile> FormFile::Open(const std::string& path) {
  FormFile f;
  f.path_ = path;
  // On Linux a directory opens here without error; it is the read in AppendFile that then fails.
  f.file_.reset(std::fopen(path.c_str(), "rb"));
  // The C library's words, as in AppendFile.
  if (!f.file_) return std::unexpected(Errorf("open {}: {}", path, std::strerror(errno)));
  return f;
}

Result<http::ClientRequest> MultipartFormDataRequest(const std::string& url,
                                                     std::vector<FormValue> values) {
  ZARN_ASSIGN_OR_RETURN(std::string boundary, RandomBoundary());
  http::ClientRequest req{.method = "POST", .url = url, .body = std::string()};
  // Refers into req.body, which the line above fills with an empty string, so the parts land in
  // the request itself.
  std::string& body = *req.body;
  Result<void> written;
  for (size_t i = 0; i < values.size(); ++i) {
    FormValue& v = values[i];
    // The line break before a boundary belongs to the boundary, not to the part's content, so the
    // first part goes without it.
    body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + EscapeQuotes(v.name) + "\"";
    if (auto* file = std::get_if<FormFile>(&v.value)) {
      body += "; filename=\"" + EscapeQuotes(file->path()) + "\"\r\n";
      body += "Content-Type: application/octet-stream\r\n\r\n";
      // After one failure later files are not read, just closed.
      if (written) written = AppendFile(body, *file);
      file->Close();
    } else {
      body += "\r\n\r\n";
      body += std::get<std::string>(v.value);
    }
  }
  // Every file is closed by now, also behind a failed one.
  if (!written) return std::unexpected(written.error());
  // With no values the body is the closing boundary line alone.
  body += (values.empty() ? "--" : "\r\n--") + boundary + "--\r\n";
  req.headers.Add("Content-Type", "multipart/form-data; boundary=" + boundary);
  return req;
}

}  // namespace zarn::deployment
