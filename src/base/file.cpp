/*
 * Wraps POSIX file calls so that failures come back as errors naming the operation and path.
 * Reading fills a growing buffer under a byte cap. Atomic writing creates a uniquely named
 * neighbour, fills it, syncs and closes it, renames it over the target and then syncs the folder,
 * and that order is what protects the old content.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace zarn::base {

Fd::~Fd() {
  // A negative value is a failed open, so open's result can be wrapped first and tested
  // afterwards.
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
  // The cast matters because tolower is undefined for negative char values other than EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string ErrnoText(const std::error_code& ec) {
  // Only in these two categories is the value an errno number; elsewhere the same number means
  // something else.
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
    // PlainError does not add the cause's text, so the message stays in Go's form while Is still
    // finds the sentinel.
    return std::unexpected(PlainError(PathError("open", path, errno).Text(), ErrFileOpen()));
  }
  // The size only sizes the buffer and refuses early: the file may change while it is read.
  struct stat st {};
  size_t hint = 0;
  // Pipes, and files such as those in /proc that report size 0, leave the hint at 0 and rely on
  // the growing buffer.
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
      return std::unexpected(TooLarge(path, max_bytes));
    }
    hint = static_cast<size_t>(st.st_size);
  }
  std::string data;
  // The spare byte lets the end be seen without growing: a 100-byte file gets 101 bytes, and the
  // second read returns 0.
  data.resize(hint > 0 ? hint + 1 : 4096);
  size_t used = 0;
  for (;;) {
    // A full buffer must grow before the next read, since asking for zero bytes returns 0 and
    // would pass for the end of the file.
    if (used == data.size()) {
      if (used > max_bytes) return std::unexpected(TooLarge(path, max_bytes));
      // One byte past the cap is enough to prove the file too long. With a cap of 10000 the buffer
      // goes 4096, 8192, 10001.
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
  // Catches a file that ends inside the buffer but past the cap, such as 300 unannounced bytes
  // under a cap of 100.
  if (used > max_bytes) return std::unexpected(TooLarge(path, max_bytes));
  data.resize(used);
  return data;
}

std::string RandomDigits() {
  uint32_t n = 0;
  if (getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
    // The clock is no promise of uniqueness; CreateUnique relies on O_EXCL and retries instead.
    n = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return std::to_string(n);
}

namespace {

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Result<CreatedFile> CreateUnique(const std::string& dir, std::string_view prefix, int mode) {
  for (int attempt = 0;; ++attempt) {
    std::string path = dir + "/" + std::string(prefix) + RandomDigits();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return CreatedFile{.fd = fd, .path = path};
    // Only a name collision is retried, up to 10001 tries in all; other failures return at once.
    if (errno != EEXIST || attempt == 10000) return std::unexpected(PathError("open", path, errno));
  }
}

Result<void> SyncAndClose(int fd, const std::string& path) {
  int err = fsync(fd) != 0 ? errno : 0;
  // The descriptor is closed even when fsync failed, and the first error is the one reported.
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return std::unexpected(PathError("sync", path, err));
  return {};
}

void SyncDir(const std::string& dir) {
  Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)fsync(fd.get());
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, int mode) {
  std::string dir = ParentOf(path);
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // The new file gets its permissions from mode here, not from the file it replaces.
  ZARN_ASSIGN_OR_RETURN(CreatedFile tmp, CreateUnique(dir, "." + name + ".", mode));
  auto fail = [&](Error err) {
    unlink(tmp.path.c_str());
    return std::unexpected(std::move(err));
  };
  while (!data.empty()) {
    ssize_t n = write(tmp.fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in. The number is saved before close
      // can change it.
      int err = n < 0 ? errno : EIO;
      close(tmp.fd);
      return fail(PathError("write", tmp.path, err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Data must reach the disk before the rename, or a crash could leave the new name on incomplete
  // content. The descriptor is closed either way, so only the unlink remains.
  if (auto synced = SyncAndClose(tmp.fd, tmp.path); !synced) return fail(synced.error());
  if (rename(tmp.path.c_str(), path.c_str()) != 0) {
    return fail(PlainError("rename " + tmp.path + " " + path + ": " + ErrnoText(errno)));
  }
  SyncDir(dir);
  return {};
}

}  // namespace zarn::base
