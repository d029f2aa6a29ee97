/*
 * Two independent checks on a loaded chart: that its declared dependencies are present, and that
 * its type can be installed.
 */
#include "platform/helm/chart/install_checks.h"

#include <string>

namespace zarn::helm {

Result<void> CheckDependencies(const Chart& chart) {
  // Names are collected instead of failing on the first, so that one error lists them all; a
  // missing name declared twice appears twice.
  std::string missing;
  for (const Dependency& d : chart.metadata.dependencies) {
    bool found = false;
    for (const auto& sub : chart.dependencies()) found = found || sub->Name() == d.name;
    if (found) continue;
    if (!missing.empty()) missing += ", ";
    missing += d.name;
  }
  if (!missing.empty()) {
    return std::unexpected(
        Errorf("found in Chart.yaml, but missing in charts/ directory: {}", missing));
  }
  return {};
}

Result<void> CheckInstallable(const Chart& chart) {
  const std::string& type = chart.metadata.type;
  if (type.empty() || type == "application") return {};
  return std::unexpected(Errorf("{} charts are not installable", type));
}

}  // namespace zarn::helm
