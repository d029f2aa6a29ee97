#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zarn::base {

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

namespace {

Error TooLarge(const std::string& path, size_t max_bytes) {
  return PlainError(fmt::format("read {}: file is larger than {} bytes", path, max_bytes),
                    ErrFileTooLarge());
}

}  // namespace

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string ErrnoText(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return ErrnoText(ec.value());
  }
  return ec.message();
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, ErrnoText(err));
}

const Error& ErrFileOpen() {
  static const Error kErr = PlainError("cannot open the file");
  return kErr;
}

const Error& ErrFileTooLarge() {
  static const Error kErr = PlainError("file too large");
  return kErr;
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(PlainError(PathError("open", path, errno).Text(), ErrFileOpen()));
  }
  // The size only sizes the buffer and refuses early: the file may change while it is read.
  struct stat st {};
  size_t hint = 0;
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
      return std::unexpected(TooLarge(path, max_bytes));
    }
    hint = static_cast<size_t>(st.st_size);
  }
  std::string data;
  data.resize(hint > 0 ? hint + 1 : 4096);
  size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (used > max_bytes) return std::unexpected(TooLarge(path, max_bytes));
      data.resize(std::min(data.size() * 2, max_bytes + 1));
    }
    ssize_t n = read(fd.get(), data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > max_bytes) return std::unexpected(TooLarge(path, max_bytes));
  data.resize(used);
  return data;
}

}  // namespace zarn::base
