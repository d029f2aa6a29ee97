#pragma once

// Rendered files to Kubernetes documents, as Helm's release utilities do: splitting files on
// "---" lines, telling hooks (helm.sh/hook annotations) from ordinary manifests, ordering both by
// kind, the release's `manifest` text, and what `helm template` prints.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/helm/chart/chart.h"

namespace zarn::helm {

inline constexpr std::string_view kHookAnnotation = "helm.sh/hook";
inline constexpr std::string_view kHookWeightAnnotation = "helm.sh/hook-weight";
inline constexpr std::string_view kHookDeleteAnnotation = "helm.sh/hook-delete-policy";

// The documents of a file: the text trimmed, split at every "---" that starts the text or a line
// (with the whitespace around it), each piece trimmed, empty pieces dropped; in file order.
std::vector<std::string> SplitManifests(std::string_view file);

// The head of a document: apiVersion, kind, metadata.name and metadata.annotations.
struct SimpleHead {
  std::string version;
  std::string kind;
  std::string name;
  std::map<std::string, std::string> annotations;
};

struct Manifest {
  std::string name;  // the template path it came from
  std::string content;
  SimpleHead head;
};

struct HookManifest {
  std::string name;  // metadata.name
  std::string kind;
  std::string path;                 // the template path
  std::string manifest;             // the document
  std::vector<std::string> events;  // "pre-install", ... "test" ("test-success" read as "test")
  int64_t weight = 0;               // helm.sh/hook-weight, 0 when absent or not a number
  std::vector<std::string> delete_policies;  // as written, lower-cased; unknown ones kept
};

// Kind orders for sorting. Kinds not listed go after the listed ones, in name order.
const std::vector<std::string>& InstallOrder();
const std::vector<std::string>& UninstallOrder();

struct SortedManifests {
  std::vector<HookManifest> hooks;
  std::vector<Manifest> manifests;
};

// Reads every rendered file (in path order; partials and blank files skipped), classifies its
// documents and sorts hooks and manifests stably by kind. A document whose hook list names an
// unknown event is dropped. A document that is not a YAML object of the expected shape fails:
// "YAML parse error on PATH: <error>".
[[nodiscard]] Result<SortedManifests> SortManifests(const std::map<std::string, std::string>& files,
                                                    const std::vector<std::string>& ordering);

// The release's manifest text: "---\n# Source: PATH\nDOC\n" for each manifest.
std::string ReleaseManifest(const std::vector<Manifest>& manifests);

bool IsTestHook(const HookManifest& hook);

// What `helm template` prints for a chart rendered by Render.
struct TemplateOptions {
  bool include_crds = false;
  bool skip_tests = false;
  bool disable_hooks = false;          // --no-hooks
  std::vector<std::string> show_only;  // --show-only paths or path.Match globs, without the chart
};

// The output of `helm template`: the manifests (CRDs of the chart and its sub-charts first with
// include_crds) in install order, then the hooks; NOTES.txt files left out. With show_only, only
// the documents whose template path (without the root chart's folder) matches one of the
// patterns, pattern by pattern. Errors as the command prints them after "Error: ": a manifest
// error reads "YAML parse error on ...\n\nUse --debug flag to render out invalid YAML"; a pattern
// that matches nothing "could not find template PATTERN in chart".
[[nodiscard]] Result<std::string> TemplateOutput(const Chart& chart,
                                                 const std::map<std::string, std::string>& rendered,
                                                 const TemplateOptions& options);

// The suffix `helm template` adds to errors of rendering.
inline constexpr std::string_view kDebugHint = "\n\nUse --debug flag to render out invalid YAML";

}  // namespace zarn::helm
