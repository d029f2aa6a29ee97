/*
 * Scans a chart archive header by header until it meets the top-level Chart.yaml, then decodes and
 * validates that one entry and returns without looking at the rest.
 */
#include "deployment/package/chart_archive_metadata.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "base/cstr.h"
#include "deployment/package/archive_read.h"

namespace zarn::deployment {

Result<helm::Metadata> ChartArchiveMetadata(const std::string& path) {
  ArchiveReadPtr a(archive_read_new());
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) {
    return std::unexpected(Errorf("open {}: {}", path, ArchiveErrorText(a.get())));
  }
  struct archive_entry* e;
  int r;
  while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    std::string name(base::CStrOr(archive_entry_pathname(e), ""));
    // Only the part after the first slash is compared: nginx/Chart.yaml matches, while
    // nginx/charts/redis/Chart.yaml leaves charts/redis/Chart.yaml and is passed over, so a
    // subchart is not mistaken for the chart.
    auto slash = name.find('/');
    if (slash == std::string::npos || name.substr(slash + 1) != "Chart.yaml") continue;
    ZARN_ASSIGN_OR_RETURN(std::string text, ReadArchiveEntry(a.get(), size_t{1} << 20, name));
    helm::Metadata md;
    helm::MetadataNulls nulls;
    if (auto ok = helm::DecodeMetadata(text, &md, &nulls); !ok) {
      return std::unexpected(PlainWrap(ok.error(), "cannot load Chart.yaml"));
    }
    // The default has to be set before validation, which then sees a version even for charts that
    // give none.
    if (md.api_version.empty()) md.api_version = helm::kAPIVersionV1;
    ZARN_TRY(helm::ValidateMetadata(&md, nulls));
    return md;
  }
  // Anything but ARCHIVE_OK ends the loop, a warning included; only a proper end of the archive
  // means that Chart.yaml is missing.
  if (r != ARCHIVE_EOF) {
    return std::unexpected(Errorf("read {}: {}", path, ArchiveErrorText(a.get())));
  }
  return std::unexpected(PlainError("Chart.yaml file is missing"));
}

}  // namespace zarn::deployment
