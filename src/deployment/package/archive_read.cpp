/*
 * Wraps three libarchive calls: freeing a reader, fetching its error text and reading the current
 * entry into a string under a size limit.
 */
#include "deployment/package/archive_read.h"

#include <archive.h>

#include "base/cstr.h"

namespace zarn::deployment {

void ArchiveReadFree::operator()(struct archive* a) const { archive_read_free(a); }

std::string_view ArchiveErrorText(struct archive* a) {
  return base::CStrOr(archive_error_string(a), "malformed archive");
}

Result<std::string> ReadArchiveEntry(struct archive* a, size_t cap, const std::string& name) {
  std::string data;
  char buf[65536];
  la_ssize_t n;
  // A positive result is a byte count, 0 is the end of the entry and a negative one an error. The
  // limit is checked after each append, so data can pass it by at most one buffer; exactly cap
  // bytes are accepted.
  while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > cap) return std::unexpected(Errorf("{} is larger than {} bytes", name, cap));
  }
  if (n < 0) return std::unexpected(Errorf("read {}: {}", name, ArchiveErrorText(a)));
  return data;
}

}  // namespace zarn::deployment
