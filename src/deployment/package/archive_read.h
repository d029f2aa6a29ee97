#pragma once

// Small helpers for reading tar archives with libarchive.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct archive;

namespace zarn::deployment {

// A reader made by archive_read_new, freed with it.
struct ArchiveReadFree {
  void operator()(struct archive* a) const;
};
using ArchiveReadPtr = std::unique_ptr<struct archive, ArchiveReadFree>;

// libarchive's message for the last failure of `a`; a failure it recorded no message for (a read
// callback that gave up, an archive cut short) still reads as one: "malformed archive".
std::string_view ArchiveErrorText(struct archive* a);

// The rest of the current entry, at most `cap` bytes. Errors: "<name> is larger than <cap> bytes",
// "read <name>: <libarchive's message>".
[[nodiscard]] Result<std::string> ReadArchiveEntry(struct archive* a, size_t cap,
                                                   const std::string& name);

}  // namespace zarn::deployment
