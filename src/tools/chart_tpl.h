#pragma once

// zarn-chart tpl TEMPLATE_FILE [-f VALUES.yaml]...: renders one template file the way Helm's
// engine renders a chart's template, for chart authors checking a template without a chart.
//
// .Values come from the values files read as Helm reads them (YAML through the JSON decoder:
// numbers are float64; later files merged over earlier ones, maps recursively, anything else
// replaced); .Release is an installation ("release-name" in "default", revision 1); .Template
// names the file. Missing keys render as nothing, and the output is printed unchanged. Errors
// (unreadable or invalid files, template errors in Helm's shortened form) go to standard error
// as "Error: ..." with exit status 1; wrong usage exits with status 2.

#include <functional>

namespace zarn::tools {

// argv[0] is the command name ("tpl").
int RunChartTpl(int argc, char** argv);

// Runs fn on a thread with a 256 MiB stack, so that deeply nested includes reach Helm's own
// limits rather than the stack's; false (fn not run) when no such thread can be made.
bool RunOnBigStack(const std::function<void()>& fn);

}  // namespace zarn::tools
