#pragma once

// `helm template`: a chart rendered client-side from start to end, as Helm 3.16.1's template
// command runs it (a client-only dry-run install).
//
// Steps, in Helm's order, each failing with Helm's text:
//  1. the --kube-version text ("invalid kube version 'TEXT': ...");
//  2. the release name and chart from the arguments: [NAME] CHART, or the --name-template
//     rendered with Sprig's functions ("cannot set --name-template and also specify a name",
//     "expected at most two arguments, unexpected arguments: a, b"), "release-name" by default;
//  3. the chart's place: an existing path (made absolute, as the loader's errors show it), else
//     `path "X" not found` for a path starting with '/' or '.'; nothing is downloaded: other
//     names fail as a Helm with no repositories answers;
//  4. values files and --set lines (MergeValues of strvals.h, files through `read_file`);
//  5. loading, the installability check, the "This chart is deprecated" warning, the check that
//     every declared dependency is present;
//  6. the release name (`release name "X": invalid release name, must match regex ...`), then
//     dependency processing, coalescing and, unless skipped, schema validation;
//  7. from here on errors end with kDebugHint, as helm template prints them: the chart's
//     kubeVersion against the capabilities, rendering, sorting and TemplateOutput.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/helm/chart/manifests.h"
#include "platform/helm/chart/strvals.h"
#include "platform/helm/chart/values.h"

namespace zarn::helm {

struct TemplateRunOptions {
  std::vector<std::string> args;          // [NAME] CHART
  std::string name_template;              // --name-template
  std::string ns = "default";             // -n/--namespace
  ValuesOptions values;                   // -f, --set, --set-string, --set-file, --set-json
  ValuesFileReader read_file;             // reads values files and --set-file paths
  std::string kube_version;               // --kube-version
  std::vector<std::string> api_versions;  // -a/--api-versions
  bool skip_schema_validation = false;
  TemplateOptions output;  // --include-crds, --skip-tests, --no-hooks, -s/--show-only
  WarningFn warn;          // Helm's warnings, one line each (stderr in the command)
  int parse_threads = 1;   // see EngineOptions::parse_threads
  // When set, the loaded chart, its values and the parsed templates are handed here instead of
  // being freed before RunTemplate returns: a command that ends its process right after the
  // output is written need not spend time taking them apart.
  std::vector<std::shared_ptr<const void>>* keep_alive = nullptr;
};

// Helm's ValidateReleaseName: non-empty, at most 53 bytes, lower-case DNS labels joined by dots.
// Errors: "no name provided", "invalid release name, must match regex ... and the length must not
// be longer than 53".
[[nodiscard]] Result<void> ValidateReleaseName(std::string_view name);

// Renders --name-template (Go template with Sprig's functions, no data).
[[nodiscard]] Result<std::string> TemplateName(std::string_view name_template);

// What helm template prints on stdout, or the error it prints after "Error: ".
[[nodiscard]] Result<std::string> RunTemplate(const TemplateRunOptions& options);

}  // namespace zarn::helm
