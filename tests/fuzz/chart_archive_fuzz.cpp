// Fuzzes the chart archive reader and the chart loader behind it. An input that starts with the
// gzip magic is the archive itself (corrupt streams, decompression limits); any other input is a
// tar stream (header checksums fixed up, see fuzz_tar.h) that the harness compresses. Files that
// are read must have clean relative names within the size limits, and, written into a new
// archive under a top folder, must read back the same (names, order and contents, a leading
// byte-order mark removed once more). Read files then go through the chart loader (metadata,
// values, locks, sub-chart archives), which may refuse them but must not crash.

#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_tar.h"
#include "platform/golang/path.h"
#include "platform/helm/chart/chart_archive.h"
#include "platform/helm/chart/chart_loader.h"

namespace {

using zarn::helm::BufferedFile;

void Require(bool ok) {
  if (!ok) std::abort();
}

la_ssize_t Append(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Writes `files` as regular entries with the given names. `raw`: the data of one file, gzip
// compressed and without tar framing.
std::string WriteGzip(const std::vector<BufferedFile>& files, bool raw) {
  std::string out;
  struct archive* a = archive_write_new();
  Require(a != nullptr);
  if (raw) {
    archive_write_set_format_raw(a);
  } else {
    archive_write_set_format_pax_restricted(a);
  }
  archive_write_add_filter_gzip(a);
  Require(archive_write_open(a, &out, nullptr, Append, nullptr) == ARCHIVE_OK);
  for (const BufferedFile& f : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, f.name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(f.data.size()));
    // A name that is not UTF-8 is written as it is, with a warning.
    int written = archive_write_header(a, e);
    Require(written == ARCHIVE_OK || written == ARCHIVE_WARN);
    if (!f.data.empty()) {
      Require(archive_write_data(a, f.data.data(), f.data.size()) ==
              static_cast<la_ssize_t>(f.data.size()));
    }
    archive_entry_free(e);
  }
  Require(archive_write_close(a) == ARCHIVE_OK);
  archive_write_free(a);
  return out;
}

void CheckFiles(const std::vector<BufferedFile>& files) {
  size_t total = 0;
  bool backslash = false;
  for (const BufferedFile& f : files) {
    Require(!f.name.empty() && f.name != "." && !f.name.starts_with(".."));
    Require(!zarn::golang::PathIsAbs(f.name));
    Require(zarn::golang::PathClean(f.name) == f.name);
    Require(f.data.size() <= zarn::helm::kMaxDecompressedFileSize);
    total += f.data.size();
    // Names with a backslash read differently under a top folder joined with "/".
    backslash = backslash || f.name.find('\\') != std::string::npos;
  }
  Require(total <= zarn::helm::kMaxDecompressedChartSize);
  if (backslash) return;

  std::vector<BufferedFile> again = files;
  for (BufferedFile& f : again) f.name = "top/" + f.name;
  auto read = zarn::helm::ReadArchiveFiles(WriteGzip(again, false));
  Require(read.has_value() && read->size() == files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    std::string want = files[i].data;
    zarn::helm::StripBOM(&want);
    Require((*read)[i].name == files[i].name && (*read)[i].data == want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string bytes;
  if (std::string_view(in).starts_with("\x1f\x8b\x08")) {
    bytes = std::move(in);
  } else {
    zarn::fuzz::FixTarChecksums(in);
    bytes = WriteGzip({{"archive.tar", in}}, true);
  }
  auto files = zarn::helm::ReadArchiveFiles(bytes);
  if (!files) {
    Require(!files.error().Text().empty());
    return 0;
  }
  CheckFiles(*files);
  auto chart = zarn::helm::LoadFiles(std::move(*files), {.keep_raw = false});
  if (!chart) {
    Require(!chart.error().Text().empty());
    return 0;
  }
  Require(*chart != nullptr && !(*chart)->metadata.api_version.empty());
  return 0;
}
