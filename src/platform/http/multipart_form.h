#pragma once

// A parsed multipart/form-data body with Go's memory rules: value parts and in-memory files
// share a budget, file parts stay in memory while their total stays within the caller's limit,
// and a file that would pass it is streamed to a temporary file ("multipart-" followed by random
// digits in the system's temporary directory), removed when the form is destroyed.

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/http/body_source.h"
#include "platform/http/url.h"

namespace zarn::http {

// A file created with a unique name in the system's temporary directory ($TMPDIR, else /tmp),
// removed (and closed) by the destructor.
class TempFile {
 public:
  // Creates "<dir>/<prefix><random digits>" exclusively, mode 0600.
  [[nodiscard]] static Result<std::unique_ptr<TempFile>> Create(std::string_view prefix);
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  [[nodiscard]] Result<void> Write(const char* data, size_t size);
  // Closes the descriptor; the file stays until destruction.
  [[nodiscard]] Result<void> Close();
  const std::string& path() const { return path_; }

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// The system's temporary directory: $TMPDIR when set, else "/tmp".
std::string TempDir();

// One uploaded file.
class FileHeader {
 public:
  FileHeader(std::string filename, std::string content_type, std::string content);
  FileHeader(std::string filename, std::string content_type, int64_t size,
             std::unique_ptr<TempFile> file);
  FileHeader(FileHeader&&) = default;
  FileHeader& operator=(FileHeader&&) = default;
  ~FileHeader();

  // The file name sent, without directories.
  const std::string& filename() const { return filename_; }
  const std::string& content_type() const { return content_type_; }
  int64_t size() const { return size_; }
  bool in_memory() const { return file_ == nullptr; }
  // The content of an in-memory file.
  std::string_view content() const { return content_; }
  // The temporary file of a spilled file, or "".
  std::string temp_path() const;

  // Opens the content for reading. The stream borrows from this header, which must outlive it.
  [[nodiscard]] Result<std::unique_ptr<std::istream>> Open() const;

 private:
  std::string filename_;
  std::string content_type_;
  int64_t size_ = 0;
  std::string content_;
  std::unique_ptr<TempFile> file_;
};

struct MultipartForm {
  // Value parts in the order sent.
  Values values;
  // File parts in the order sent, with their field names.
  std::vector<std::pair<std::string, FileHeader>> files;

  std::vector<std::string> ValuesOf(std::string_view key) const;
  std::vector<const FileHeader*> FilesOf(std::string_view key) const;
};

// Value parts may use max_memory plus this much (Go's ReadForm reserve).
inline constexpr int64_t kMultipartValueReserve = 10 << 20;

// Reads a multipart/form-data body. On error every temporary file made so far is removed.
// Errors: those of the body source, "multipart: message too large" when the values pass their
// budget, and temporary-file failures.
[[nodiscard]] Result<std::unique_ptr<MultipartForm>> ReadMultipartForm(BodySource& body,
                                                                       int64_t max_memory);

}  // namespace zarn::http
