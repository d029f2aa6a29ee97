/*
 * Streams a tar through libarchive into the package writer. Open must come first, then any number
 * of entries, then Finish; each entry writes its header with the final size before its data.
 * libarchive collects the output into blocks and hands them to the Write callback, which passes
 * them on to the package. An error of the package writer is kept aside there, and Failure prefers
 * it over libarchive's own message.
 */
#include "deployment/package/inner_tar_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/file.h"

namespace zarn::deployment {
namespace {

// The block size of the inner archives, and of the copies into them.
constexpr size_t kChunk = size_t{1} << 20;

}  // namespace

// If the archive was not closed yet, archive_write_free closes it first and may still call Write,
// so the package writer must outlive this object.
InnerTarWriter::~InnerTarWriter() {
  if (a_ != nullptr) archive_write_free(a_);
}

Result<void> InnerTarWriter::Open() {
  a_ = archive_write_new();
  archive_write_set_format_pax_restricted(a_);
  archive_write_set_bytes_per_block(a_, static_cast<int>(kChunk));
  // With a last block size of 1 the final block is not padded up to the full 1 MiB.
  archive_write_set_bytes_in_last_block(a_, 1);
  if (archive_write_open(a_, this, nullptr, &InnerTarWriter::Write, nullptr) != ARCHIVE_OK) {
    return std::unexpected(Failure("open"));
  }
  buf_.resize(kChunk);
  // One timestamp is taken here and given to every entry.
  mtime_ = time(nullptr);
  return {};
}

Result<void> InnerTarWriter::AddDir(const std::string& name) {
  return Header(name, AE_IFDIR, 0755, 0);
}

Result<void> InnerTarWriter::AddBytes(const std::string& name, std::string_view data) {
  ZARN_TRY(Header(name, AE_IFREG, 0644, static_cast<la_int64_t>(data.size())));
  if (!data.empty() && archive_write_data(a_, data.data(), data.size()) < 0) {
    return std::unexpected(Failure(name));
  }
  return {};
}

Result<void> InnerTarWriter::AddFile(const std::string& name, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::PathError("open", path, errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The opened descriptor is examined, not the path, so the type and size belong to the very file
  // that is read below.
  if (fstat(fd, &st) != 0) {
    return std::unexpected(base::PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(Errorf("{} is not a regular file", path));
  ZARN_TRY(Header(name, AE_IFREG, 0644, st.st_size));
  off_t total = 0;
  while (true) {
    ssize_t n = ::read(fd, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::PathError("read", path, errno));
    // The header has already promised st_size bytes, so a piece that would exceed it is not
    // written. If st_size is 10 and the first read returns 12, the loop stops with total 0 and the
    // check below fails.
    if (n == 0 || total + n > st.st_size) break;
    if (archive_write_data(a_, buf_.data(), static_cast<size_t>(n)) < 0) {
      return std::unexpected(Failure(name));
    }
    total += n;
  }
  if (total != st.st_size) return std::unexpected(Errorf("{} changed while it was read", path));
  return {};
}

Result<void> InnerTarWriter::Finish() {
  // Closing writes the end of the tar and flushes the last block through Write, so errors of the
  // package can still show up here. The handle itself is freed by the destructor.
  if (archive_write_close(a_) != ARCHIVE_OK) return std::unexpected(Failure("close"));
  return {};
}

ssize_t InnerTarWriter::Write(struct archive*, void* self, const void* data, size_t size) {
  auto* t = static_cast<InnerTarWriter*>(self);
  if (auto ok = t->out_.Write({static_cast<const char*>(data), size}); !ok) {
    // libarchive learns only of the -1; the real error is saved for Failure to return.
    t->write_error_ = ok.error();
    return -1;
  }
  return static_cast<ssize_t>(size);
}

// Sizes are fixed at this point: the data written afterwards has to match the size given. Warnings
// count as failures too.
Result<void> InnerTarWriter::Header(const std::string& name, unsigned type, int perm,
                                    int64_t size) {
  std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> e(archive_entry_new(),
                                                                           archive_entry_free);
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), type);
  archive_entry_set_perm(e.get(), perm);
  archive_entry_set_size(e.get(), size);
  archive_entry_set_mtime(e.get(), mtime_, 0);
  if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return std::unexpected(Failure(name));
  return {};
}

// A saved package error is returned as it is, without the name in what, since it is the cause and
// libarchive's text only its consequence.
Error InnerTarWriter::Failure(const std::string& what) {
  if (write_error_) return write_error_;
  const char* text = archive_error_string(a_);
  return Errorf("{}: {}", what, text != nullptr ? text : "failed");
}

}  // namespace zarn::deployment
