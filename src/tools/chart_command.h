#pragma once

// The commands of zarn-chart, callable in-process (the executable only forwards to Main).
//
//   zarn-chart metadata CHART   print the deployment metadata of a chart archive (.tgz) or chart
//                               directory as JSON
//   zarn-chart images CHART     print the chart's deployment metadata with the container images
//                               of its manifests and of its test hooks, rendered client-only
//                               with its default values, as JSON
//   zarn-chart template [NAME] CHART [flags]
//                               print what `helm template` prints for a local chart, with its
//                               flags (helm/template_run.h); on failure "Error: <Helm's text>"
//
// Exit status: 0 on success, 1 when the command fails (the error goes to `err`: the user
// messages with their internal details and the technical cause), 2 for a usage error.

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "deployment/chart/chart_deployment.h"

namespace zarn::tools {

// Reads Chart.yaml of the chart at `chart_path` and builds its deployment metadata. Errors: the
// reader's ("failed to read the chart"), the YAML parser's ("failed to parse Chart.yaml"), both
// with the chart path as internal detail, and those of NewChartDeployment.
[[nodiscard]] Result<deployment::HelmChartDeployment> LoadChartDeployment(
    const std::string& chart_path);

// Writes "Error: <text>" (the error with its details) to `err`; returns the exit status 1.
int Fail(std::ostream& err, const Error& e);

// args are the arguments after the program name. keep_alive: see
// helm::TemplateRunOptions::keep_alive (for a caller that ends the process right after).
int ChartMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              std::vector<std::shared_ptr<const void>>* keep_alive = nullptr);

}  // namespace zarn::tools
