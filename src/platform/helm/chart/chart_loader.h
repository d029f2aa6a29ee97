#pragma once

// Loading a chart from an archive or a folder, as Helm's loader does.
//
// Files are sorted by path relative to the chart root: Chart.yaml (required; a missing apiVersion
// reads as v1) and requirements.yaml fill the metadata, Chart.lock and requirements.lock the lock,
// values.yaml the default values (a mapping), values.schema.json the raw schema, templates/... the
// templates; charts/<x>/... and charts/<x>.tgz are sub-charts, loaded recursively (names starting
// with '_' or '.' are skipped; *.prov files stay plain files); everything else is a plain file.
// requirements.yaml and requirements.lock also stay plain files in v1 charts. Every chart,
// sub-charts included, is validated (metadata.h). Sub-charts are added in name order.
//
// Errors are plain texts with Helm's wording: those of chart_archive.h, "Chart.yaml file is
// missing", "cannot load <file>: <reason>" for a file that does not decode, the validation errors,
// and "error unpacking <x> in <chart>: <reason>" around a sub-chart's.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/helm/chart/chart.h"
#include "platform/helm/chart/chart_archive.h"

namespace zarn::helm {

struct LoadOptions {
  // Fill Chart::raw, a second copy of every file (a chart's list holds its sub-charts' files
  // too). Rendering does not read it; a caller that only renders can leave it empty.
  bool keep_raw = true;
};

// Builds a chart from files already read (names relative to the chart root).
[[nodiscard]] Result<std::shared_ptr<Chart>> LoadFiles(std::vector<BufferedFile> files,
                                                       const LoadOptions& options = {});

// Loads a chart archive held in memory (chart_archive.h for its rules and limits).
[[nodiscard]] Result<std::shared_ptr<Chart>> LoadArchive(std::string_view bytes,
                                                         const LoadOptions& options = {});

// Loads a chart folder. Symbolic links are followed; .helmignore at the root (and the built-in rule
// for dotfiles under templates/) leaves paths out. Errors beyond the loader's: those of
// IgnoreRules::Parse, "cannot load irregular file <path> as it has file mode type bits set",
// "chart file \"<base name>\" is larger than the maximum file size 5242880",
// "error evaluating symlink <path>: <reason>", "symbolic link cycle at <path>",
// "error reading <name>: <base::ReadFile's error>", "open <path>: <reason>".
[[nodiscard]] Result<std::shared_ptr<Chart>> LoadDir(const std::string& path,
                                                     const LoadOptions& options = {});

// Loads a folder or a chart archive file (streamed; it must look like gzip: see ReadArchiveFile
// for the errors). "stat <path>: <reason>" when the path
// does not exist.
[[nodiscard]] Result<std::shared_ptr<Chart>> Load(const std::string& path,
                                                  const LoadOptions& options = {});

}  // namespace zarn::helm
