#pragma once

// The checks made on a loaded chart before it is installed or upgraded.

#include "base/error.h"
#include "platform/helm/chart/chart.h"

namespace zarn::helm {

// Every dependency named in the metadata must be a loaded sub-chart of that name (aliases are not
// considered). Error: "found in Chart.yaml, but missing in charts/ directory: a, b" (in the
// metadata's order).
[[nodiscard]] Result<void> CheckDependencies(const Chart& chart);

// Only application charts (type "" or "application") install. Error: "<type> charts are not
// installable".
[[nodiscard]] Result<void> CheckInstallable(const Chart& chart);

}  // namespace zarn::helm
