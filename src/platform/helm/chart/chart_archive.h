#pragma once

// Reading a chart archive (a gzip-compressed tar) into its files, with the path rules and the
// decompression limits of Helm's loader. The archive is streamed: a stream that decompresses to
// more than the chart limit fails once that many bytes were read, whatever its tar headers say.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/helm/chart/chart.h"

namespace zarn::helm {

// One file of a chart as read, its name relative to the chart root.
using BufferedFile = File;

// The decompressed total of one archive, and any one file (of an archive or a folder). A chart
// archive inside charts/ is a separate archive with its own total.
inline constexpr size_t kMaxDecompressedChartSize = 100 * 1024 * 1024;
inline constexpr size_t kMaxDecompressedFileSize = 5 * 1024 * 1024;

// Reads the files of an archive held in memory. The first path component of every entry is dropped
// whatever its name; directory entries and PAX headers are skipped; links give empty files; a
// leading UTF-8 byte-order mark is removed; a repeated name appears twice (the later one wins when
// the chart is built). Errors (plain texts):
//   "gzip: invalid header" for bytes that are not gzip,
//   "chart illegally contains absolute paths",
//   "chart illegally contains content outside the base directory: \"<entry>\"",
//   "chart illegally references parent directory", "chart contains illegally named files",
//   "chart yaml not in base directory",
//   "decompressed chart is larger than the maximum file size 104857600",
//   "decompressed chart file \"<entry>\" is larger than the maximum file size 5242880",
//   "no files in chart archive",
//   "failed to read the chart archive: <reason>" for a truncated or corrupt stream.
[[nodiscard]] Result<std::vector<BufferedFile>> ReadArchiveFiles(std::string_view bytes);

// The same for an archive file, read as a stream. The file must look like gzip, otherwise:
// "file '<path>' seems to be a YAML file, but expected a gzipped archive" for a name ending in
// .yaml or .yml, else "file '<path>' does not appear to be a gzipped archive; got '<type>'" with
// the content type Go's http.DetectContentType gives its first 512 bytes (zero-filled);
// "open <path>: <reason>" when it cannot be opened.
[[nodiscard]] Result<std::vector<BufferedFile>> ReadArchiveFile(const std::string& path);

// Removes a leading UTF-8 byte-order mark.
void StripBOM(std::string* data);

}  // namespace zarn::helm
