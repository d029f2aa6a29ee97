#pragma once

// Reading whole files, and the texts of system errors, in the words Go's os package uses
// ("open /etc/x: no such file or directory"), so that messages read alike wherever they come from.

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace zarn::base {

// An open file descriptor, closed with its object.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

inline constexpr size_t kMiB = size_t{1} << 20;

// The text Go gives a system error number: the C library's, with a lower-case first letter
// ("no such file or directory", "permission denied").
std::string ErrnoText(int err);
// The same for a system or generic error code; other categories give their own message.
std::string ErrnoText(const std::error_code& ec);

// Go's *os.PathError: "<op> <path>: <ErrnoText(err)>".
Error PathError(std::string_view op, std::string_view path, int err);

// Found (Error::Is) in a ReadFile error when the file could not be opened, and when it is longer
// than its cap, so that callers with their own words for these cases can tell them apart.
const Error& ErrFileOpen();
const Error& ErrFileTooLarge();

// The whole file at `path`, as os.ReadFile reads it, refusing a file longer than `max_bytes`
// (before reading it, when its size says so). Errors:
//   "open <path>: <reason>" when it cannot be opened (wraps ErrFileOpen),
//   "read <path>: <reason>" when reading fails ("read <path>: is a directory" for a folder),
//   "read <path>: file is larger than <max_bytes> bytes" over the cap (wraps ErrFileTooLarge).
[[nodiscard]] Result<std::string> ReadFile(const std::string& path, size_t max_bytes);

// Random decimal digits for file names (a uint32).
std::string RandomDigits();

// A new file in `dir` named `prefix` followed by random digits, created exclusively with `mode`
// (as os.CreateTemp names its files). Answers the open descriptor and the path. Error: "open
// <path>: <reason>".
struct CreatedFile {
  int fd = -1;
  std::string path;
};
[[nodiscard]] Result<CreatedFile> CreateUnique(const std::string& dir, std::string_view prefix,
                                               int mode);

// Writes `data` to `path` so that a crash leaves either the old file or the new one, never a
// part: a temporary file beside it (".<name>.<digits>"), written, flushed to disk, renamed over
// `path`, and the folder flushed. The temporary file is removed on every failure. The folder must
// exist. Errors in Go's words: "open <tmp>: ...", "write <tmp>: ...", "sync <tmp>: ...",
// "rename <tmp> <path>: ...".
[[nodiscard]] Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                                           int mode);

// Flushes `fd`'s data to disk and closes it; on failure the file is closed too.
[[nodiscard]] Result<void> SyncAndClose(int fd, const std::string& path);

// Flushes a folder's entries (a rename or a new file in it) to disk. Best effort.
void SyncDir(const std::string& dir);

}  // namespace zarn::base
