#pragma once

// Reading single files of a chart, from a chart archive (.tgz) or a chart directory, with the
// path rules and size limits of the chart loader (chart_archive.h), for callers that need a few
// fields of Chart.yaml and not the whole chart.
//
// In an archive, the first path component of every entry is dropped whatever its name (it is the
// chart's folder by convention), so "mychart/Chart.yaml" is the chart's Chart.yaml and
// "mychart/charts/sub/Chart.yaml" belongs to a subchart. Entries whose remaining path is absolute,
// empty, outside the chart ("..") or starts with a drive letter make the archive invalid, as
// Helm refuses them. Directory entries and PAX headers are skipped; a repeated name keeps the last
// entry; a leading UTF-8 byte-order mark is removed from the file read.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/helm/chart/chart_archive.h"

namespace zarn::helm {

// The loader's limits under their older names.
inline constexpr size_t kMaxChartFileSize = kMaxDecompressedFileSize;
inline constexpr size_t kMaxChartArchiveSize = kMaxDecompressedChartSize;

// Reads the file `name` (a clean relative path such as "Chart.yaml") of the chart at `chart_path`,
// a directory or a gzip-compressed tar archive. Errors (plain technical texts):
//   "open <path>: ..." for a path that cannot be read,
//   "file '<path>' does not appear to be a gzipped archive; got '<type>'" for a file that is
//   not gzip (chart_archive.h),
//   "chart illegally contains absolute paths", "chart yaml not in base directory", "chart illegally
//   contains content outside the base directory: \"<entry>\"", "chart illegally references parent
//   directory", "chart contains illegally named files", "decompressed chart is larger than the
//   maximum file size 104857600", "decompressed chart file \"<name>\" is larger than the maximum
//   file size 5242880", "no files in chart archive", "<name> file is missing", and libarchive's
//   text for a broken archive.
[[nodiscard]] Result<std::string> ReadChartFile(const std::string& chart_path,
                                                std::string_view name);

// The fields of Chart.yaml that the deployment metadata is made of, as Helm's loader reads them
// into its string fields: keys matched without regard to case, numbers and booleans turned into
// their text (floats as 32-bit floats in shortest form, so "version: 1.0" reads as "1").
struct ChartYAMLFields {
  std::string api_version;
  std::string name;
  std::string version;
  std::string description;
};

// Parses Chart.yaml text. Errors: the YAML parser's, "Chart.yaml is not a mapping", and
// "cannot read Chart.yaml field \"<key>\": not a text" for a sequence or mapping where text
// belongs.
[[nodiscard]] Result<ChartYAMLFields> ParseChartYAMLFields(std::string_view text);

}  // namespace zarn::helm
