/*
 * Turns a streamed multipart body into a form, holding values and small files in memory and moving
 * larger files to disk. ReadMultipartForm feeds part headers and pieces of data to a FormBuilder,
 * which stores a part only once the next header, or the end of the body, shows that it is
 * complete. The memory limits shrink as parts are stored, so earlier parts help decide whether a
 * later file spills or a later value is refused. A spilled file belongs to its form entry and is
 * deleted from disk with it.
 */
#include "platform/http/multipart_form.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <spanstream>

#include "base/file.h"

namespace zarn::http {
namespace {

// In-memory files are collected, and spilled files written, in pieces of this size.
constexpr size_t kChunkSize = 1 << 20;

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return base::PathError(op, path, err);
}

uint32_t RandomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

// The last element of a slash-separated name, like Go's filepath.Base.
std::string BaseName(std::string_view name) {
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // The loop keeps one slash of a name made only of slashes. Otherwise "a/b//" is "a/b" by now and
  // gives "b".
  if (name == "/") return "/";
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Collects parts as the body streams by.
class FormBuilder {
 public:
  explicit FormBuilder(int64_t max_memory)
      : max_memory_(max_memory), max_value_bytes_(max_memory + kMultipartValueReserve) {
    form_ = std::make_unique<MultipartForm>();
  }

  bool OnPart(const PartHeader& header) {
    if (!FinishPart()) return false;
    in_part_ = true;
    name_ = header.name;
    filename_ = header.filename.empty() ? "" : BaseName(header.filename);
    content_type_ = header.content_type;
    is_file_ = !header.filename.empty();
    size_ = 0;
    return true;
  }

  bool OnData(const char* data, size_t size) {
    if (!in_part_ || name_.empty()) return true;  // parts without a field name are skipped
    int64_t n = static_cast<int64_t>(size);
    if (!is_file_) {
      // Checked before buffering, so a value grows to the limit at most; going over it fails the
      // whole form, where a file would spill.
      if (size_ + n > max_value_bytes_) {
        error_ = PlainError("multipart: message too large");
        return false;
      }
      buffer_.append(data, size);
      size_ += n;
      return true;
    }
    // size_ covers the pieces before this one. With 40 bytes left, a file arriving as 30 and 20
    // bytes stays in memory for the first and spills at the second, since 50 > 40; exactly 40
    // would stay.
    if (file_ == nullptr && size_ + n > max_memory_) {
      // This file no longer fits in memory: move what was buffered to a temporary file and
      // stream the rest there.
      auto file = TempFile::Create("multipart-");
      if (!file) {
        error_ = file.error();
        return false;
      }
      file_ = std::move(*file);
      for (auto& chunk : chunks_) {
        if (auto written = file_->Write(chunk.data(), chunk.size()); !written) {
          error_ = written.error();
          return false;
        }
        chunk = std::string();
      }
      chunks_.clear();
    }
    size_ += n;
    if (file_ == nullptr) {
      // Chunks of at most kChunkSize: no doubling copies of a large buffer.
      while (size > 0) {
        if (chunks_.empty() || chunks_.back().size() == kChunkSize) chunks_.emplace_back();
        size_t take = std::min(size, kChunkSize - chunks_.back().size());
        chunks_.back().append(data, take);
        data += take;
        size -= take;
      }
      return true;
    }
    write_buffer_.append(data, size);
    if (write_buffer_.size() >= kChunkSize) return Flush();
    return true;
  }

  bool FinishPart() {
    if (!in_part_) return true;
    in_part_ = false;
    if (name_.empty()) return true;
    if (!is_file_) {
      max_value_bytes_ -= size_;
      form_->values.emplace_back(std::move(name_), std::move(buffer_));
      // A moved-from string has no specified content, and the next value appends to this one.
      buffer_ = std::string();
      return true;
    }
    if (file_ != nullptr) {
      if (!Flush()) return false;
      // Closing here brings out a late write error before the form lists the file; Open goes by
      // path and needs no open descriptor.
      if (auto closed = file_->Close(); !closed) {
        error_ = closed.error();
        return false;
      }
      write_buffer_ = std::string();
      // Moving file_ out leaves it null, which makes the next file part start in memory again.
      form_->files.emplace_back(std::move(name_),
                                FileHeader(filename_, content_type_, size_, std::move(file_)));
      return true;
    }
    // A file kept in memory counts against both limits: with 100 bytes for files, one of 60 leaves
    // 40 for files and 40 plus kMultipartValueReserve for values. A spilled file counts against
    // neither, and a value only against its own.
    max_memory_ -= size_;
    max_value_bytes_ -= size_;
    std::string content;
    content.reserve(static_cast<size_t>(size_));
    for (auto& chunk : chunks_) {
      content += chunk;
      chunk = std::string();
    }
    chunks_.clear();
    form_->files.emplace_back(std::move(name_),
                              FileHeader(filename_, content_type_, std::move(content)));
    return true;
  }

  const Error& error() const { return error_; }
  std::unique_ptr<MultipartForm> Take() { return std::move(form_); }

 private:
  bool Flush() {
    if (write_buffer_.empty()) return true;
    if (auto written = file_->Write(write_buffer_.data(), write_buffer_.size()); !written) {
      error_ = written.error();
      return false;
    }
    write_buffer_.clear();
    return true;
  }

  int64_t max_memory_;
  int64_t max_value_bytes_;
  std::unique_ptr<MultipartForm> form_;
  bool in_part_ = false;
  std::string name_;
  std::string filename_;
  std::string content_type_;
  bool is_file_ = false;
  int64_t size_ = 0;
  std::string buffer_;
  std::vector<std::string> chunks_;  // an in-memory file part
  std::string write_buffer_;         // a spilled file part, not yet written
  std::unique_ptr<TempFile> file_;
  Error error_;
};

}  // namespace

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so the result has at least one character, which Create needs
  // for back().
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

Result<std::unique_ptr<TempFile>> TempFile::Create(std::string_view prefix) {
  std::string dir = TempDir();
  if (dir.back() != '/') dir.push_back('/');
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = dir + std::string(prefix) + std::to_string(RandomNumber());
    // O_EXCL makes the open fail with EEXIST when the name is taken, so an existing file is not
    // reused; only that error leads to another try.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::unique_ptr<TempFile>(new TempFile(std::move(path), fd));
    if (errno != EEXIST) return std::unexpected(ErrnoError("open", path, errno));
  }
  return std::unexpected(Errorf("open {}{}*: too many attempts", dir, prefix));
}

// Deletes the file whether or not Close ran. A stream opened earlier can still read it, as the
// system keeps the data until the last descriptor closes.
TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

Result<void> TempFile::Write(const char* data, size_t size) {
  if (fd_ < 0) return std::unexpected(Errorf("write {}: file already closed", path_));
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write", path_, errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<void> TempFile::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Reset even when close failed: the descriptor must not be closed again, as its number may
  // already belong to another file.
  fd_ = -1;
  if (rc != 0) return std::unexpected(ErrnoError("close", path_, errno));
  return {};
}

FileHeader::FileHeader(std::string filename, std::string content_type, std::string content)
    : filename_(std::move(filename)),
      content_type_(std::move(content_type)),
      size_(static_cast<int64_t>(content.size())),
      content_(std::move(content)) {}

FileHeader::FileHeader(std::string filename, std::string content_type, int64_t size,
                       std::unique_ptr<TempFile> file)
    : filename_(std::move(filename)),
      content_type_(std::move(content_type)),
      size_(size),
      file_(std::move(file)) {}

FileHeader::~FileHeader() = default;

std::string FileHeader::temp_path() const { return file_ ? file_->path() : std::string(); }

Result<std::unique_ptr<std::istream>> FileHeader::Open() const {
  if (file_ == nullptr) {
    // Reads content_ in place without a copy, so this header must outlive the stream.
    return std::make_unique<std::ispanstream>(std::span<const char>(content_));
  }
  auto in = std::make_unique<std::ifstream>(file_->path(), std::ios::binary);
  if (!in->is_open()) return std::unexpected(ErrnoError("open", file_->path(), errno));
  return in;
}

std::vector<std::string> MultipartForm::ValuesOf(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [name, value] : values) {
    if (name == key) out.push_back(value);
  }
  return out;
}

// The pointers lead into `files`, and hold only while the form lives and that list is unchanged.
std::vector<const FileHeader*> MultipartForm::FilesOf(std::string_view key) const {
  std::vector<const FileHeader*> out;
  for (const auto& [name, file] : files) {
    if (name == key) out.push_back(&file);
  }
  return out;
}

Result<std::unique_ptr<MultipartForm>> ReadMultipartForm(BodySource& body, int64_t max_memory) {
  FormBuilder builder(max_memory);
  auto read = body.ReadMultipart([&](const PartHeader& h) { return builder.OnPart(h); },
                                 [&](const char* d, size_t n) { return builder.OnData(d, n); });
  // Looked at first, as a callback that returned false left the actual cause here.
  if (!builder.error().IsNull()) return std::unexpected(builder.error());
  if (!read) return std::unexpected(read.error());
  if (!builder.FinishPart()) return std::unexpected(builder.error());
  return builder.Take();
}

}  // namespace zarn::http
