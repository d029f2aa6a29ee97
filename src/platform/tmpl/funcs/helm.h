#pragma once

// Helm's template functions (its engine's function map): Sprig's map without env and expandenv,
// plus toYaml, fromYaml, fromYamlArray, toJson, fromJson, fromJsonArray, toToml, include, tpl,
// required, fail and lookup, with Helm's behaviour:
//   - toYaml: sigs.k8s.io/yaml Marshal without the final newline; "" when the value cannot be
//     written. fromYaml/fromJson: a map, or on error a map holding the message under "Error";
//     fromYamlArray/fromJsonArray: a list, or on error a list of the message.
//   - include NAME DATA: executes a template of the running namespace; an include that nests
//     the same name more than 1000 deep fails ("rendering template has a nested reference name:
//     NAME: unable to execute template").
//   - tpl TEXT DATA: parses TEXT in a copy of the running namespace (so its defines are visible
//     to includes inside it) and executes it with missingkey=zero; "<no value>" is removed from
//     the result.
//   - required and fail: errors whose message is marked for HelmExecError.
//   - lookup: an empty map unless a lookup function is given.
//   - getHostByName: "" unless DNS lookups are enabled.
//
// The include depth is counted per thread (nested executions run on the caller's thread), so one
// function map may serve concurrent executions.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/tmpl/func.h"

namespace zarn::tmpl {

struct HelmFuncOptions {
  // The name of the template set the engine runs (Helm's is "gotpl"): tpl parses its text as a
  // template of this name, and a missing include names it.
  std::string root_name = "gotpl";
  bool strict = false;      // tpl runs with missingkey=error instead of missingkey=zero
  bool lint_mode = false;   // required and fail answer "" instead of failing
  bool enable_dns = false;  // getHostByName resolves names
  // lookup API-VERSION KIND NAMESPACE NAME against a cluster; unset: always an empty map.
  std::function<Result<value::Value>(const std::string& api_version, const std::string& kind,
                                     const std::string& ns, const std::string& name)>
      lookup;
};

FuncMap HelmFuncs(const HelmFuncOptions& options = {});

// Helm's toYaml of a value ("" when it cannot be written).
std::string HelmToYaml(const value::Value& v);

// How Helm's engine reports a template error of file `filename`:
//   parse errors:      "parse error at (FILE:LINE): MESSAGE"
//   required and fail: "execution error at (FILE:LINE:COL): MESSAGE"
//   other execution errors unchanged.
Error HelmParseError(std::string_view filename, const Error& err);
Error HelmExecError(std::string_view filename, const Error& err);

// Every "<no value>" removed, as Helm does with each rendered file.
std::string StripNoValue(std::string_view s);

}  // namespace zarn::tmpl
