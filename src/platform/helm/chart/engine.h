#pragma once

// Helm's rendering engine: every template of a chart and its sub-charts parsed into one template
// namespace and each non-partial file executed with the data of the chart it belongs to.
//
// Data of each chart (root and every sub-chart): .Values (root: the given values; sub-chart: the
// map at its name in its parent's .Values, or an empty map), .Release, .Capabilities, .Chart (the
// metadata with Go field names and IsRoot), .Files, .Subcharts (sub-chart name to that chart's
// data) and .Template (Name and BasePath of the file being executed).
//
// Parse order (and so which {{define}} of a name wins): paths with more '/' first, then paths in
// descending byte order; a later non-empty definition replaces an earlier one, so a parent's
// definitions override its sub-charts'. Execution runs in the same order and stops at the first
// error. Library charts contribute their partials only.
//
// The values are shared, not copied: templates that change .Values (Sprig's set) change the
// caller's map, as they would in Helm.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/helm/chart/capabilities.h"
#include "platform/helm/chart/chart.h"
#include "platform/value/value.h"

namespace zarn::helm {

// .Release of a render.
struct RenderRelease {
  std::string name;
  std::string ns;
  int revision = 1;
  bool is_install = true;
  bool is_upgrade = false;
};

// The top-level data of the root chart: its (already coalesced) values, the release and the
// capabilities.
struct RenderValues {
  value::Value values;  // a map; nil is taken as an empty map
  RenderRelease release;
  Capabilities capabilities;
};

struct EngineOptions {
  bool strict = false;      // missingkey=error (helm lint --strict)
  bool lint_mode = false;   // required and fail do not fail
  bool enable_dns = false;  // getHostByName resolves names
  // lookup against a cluster; unset: lookup answers an empty map.
  std::function<Result<value::Value>(const std::string& api_version, const std::string& kind,
                                     const std::string& ns, const std::string& name)>
      lookup;
  // Threads that parse the chart's templates (1: the calling thread only).
  int parse_threads = 1;
  // When set, the template namespace and the per-file data outlive the render here instead of
  // being freed before Render returns (see TemplateRunOptions::keep_alive).
  std::vector<std::shared_ptr<const void>>* keep_alive = nullptr;
};

// Rendered text by template path ("root/templates/x.yaml", "root/charts/sub/templates/y.yaml"),
// "<no value>" removed; partials are absent, NOTES.txt and empty outputs present.
// Errors read as Helm's: "parse error at (root/templates/x.yaml:3): ...",
// "execution error at (root/templates/x.yaml:3:5): <required or fail message>", or the template
// engine's "template: root/templates/x.yaml:3:5: executing ..." for other execution errors.
[[nodiscard]] Result<std::map<std::string, std::string>> Render(const Chart& chart,
                                                                const RenderValues& values,
                                                                const EngineOptions& options = {});

// The .Release map of a render.
value::Value ReleaseObject(const RenderRelease& release);

}  // namespace zarn::helm
