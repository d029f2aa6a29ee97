#pragma once

// A chart archive's metadata from its Chart.yaml alone.

#include <string>

#include "base/error.h"
#include "platform/helm/chart/metadata.h"

namespace zarn::deployment {

// The metadata of the chart archive at `path`, checked as Helm checks it on every load; the rest
// of the archive is not read when Chart.yaml comes first, as Helm packs it. Errors: libarchive's
// reading errors, "cannot load Chart.yaml: ...", Helm's metadata checks, "Chart.yaml file is
// missing".
[[nodiscard]] Result<helm::Metadata> ChartArchiveMetadata(const std::string& path);

}  // namespace zarn::deployment
