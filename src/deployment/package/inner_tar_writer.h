#pragma once

// An uncompressed pax tar written straight into a package's current inner archive (images.tar,
// charts.tar), a block at a time: nothing of it is held whole in memory or on disk.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "deployment/package/offline_package_writer.h"

struct archive;

namespace zarn::deployment {

class InnerTarWriter {
 public:
  explicit InnerTarWriter(OfflinePackageStreamWriter& out) : out_(out) {}
  ~InnerTarWriter();
  InnerTarWriter(const InnerTarWriter&) = delete;
  InnerTarWriter& operator=(const InnerTarWriter&) = delete;

  // Starts the archive; the entries follow, then Finish.
  [[nodiscard]] Result<void> Open();
  [[nodiscard]] Result<void> AddDir(const std::string& name);
  [[nodiscard]] Result<void> AddBytes(const std::string& name, std::string_view data);
  // Copies a regular file a piece at a time. Errors: a file that is not regular, or that changes
  // size while it is read.
  [[nodiscard]] Result<void> AddFile(const std::string& name, const std::string& path);
  // Ends the archive (its last bytes reach the package).
  [[nodiscard]] Result<void> Finish();

 private:
  static ssize_t Write(struct archive*, void* self, const void* data, size_t size);
  Result<void> Header(const std::string& name, unsigned type, int perm, int64_t size);
  Error Failure(const std::string& what);

  OfflinePackageStreamWriter& out_;
  struct archive* a_ = nullptr;
  Error write_error_;
  std::vector<char> buf_;
  time_t mtime_ = 0;
};

}  // namespace zarn::deployment
