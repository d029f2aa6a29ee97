#pragma once

// Go's text/template: a template with its namespace of associated templates.
//
// A Template is a handle, like Go's *Template: copies refer to the same template. Templates made
// with t.New(name), the {{define}}s and {{block}}s found by Parse, and trees added with
// AddParseTree share one namespace (names, functions, options, limits); {{template "x"}} and
// ExecuteTemplate look names up there. Clone copies the namespace; Overlay layers a new one
// over it.
//
// Threads: Execute and ExecuteTemplate may run in parallel on one namespace once it is fully
// set up; Parse, Funcs, Option, AddParseTree and SetLimits must not run concurrently with
// anything else on the same namespace.
//
// Functions given to Funcs are owned by the namespace: a function must not capture a Template of
// its own namespace (that would keep the namespace alive forever); it reaches the running
// template through CallContext::tmpl().
//
// Errors read exactly like Go's:
//   parse:     template: NAME:LINE: unexpected "}" in operand
//   execution: template: NAME:LINE:COL: executing "NAME" at <.X.Y>: map has no entry for key "Y"
//   functions: template: ...: error calling X: <the function's error text>
// IsExecError tells the second and third kind from the first.
//
// Host objects print with Object::Format(), Go's %v of the object (for a pointer to a struct,
// "&{a b}"); an action such as {{.Chart}} prints the pointed-to value as Go does ("{a b}").

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/tmpl/func.h"
#include "platform/tmpl/node.h"
#include "platform/value/value.h"

namespace zarn::tmpl {

// What Option("missingkey=...") selects for a missing map key.
enum class MissingKey {
  kInvalid,  // "default"/"invalid": no value; printed as "<no value>"
  kZero,     // "zero": the zero value of the map's element type
  kError,    // "error": the execution fails
};

// Bounds on one execution (a top-level Execute with everything it calls, functions' nested
// executions included). Exceeding one ends the execution with an error; nothing is unbounded.
struct ExecLimits {
  // Nested {{template}} invocations (and nested executions started by functions). Go's value.
  int max_depth = 100000;
  // Stack bytes the execution may use below its start; deeper recursion fails with "exceeded
  // maximum template depth" before the thread's stack runs out. Capped by the free stack of the
  // thread (measured at the start of the execution, less a safety margin).
  size_t max_stack_bytes = 6u << 20;
  // Units of work: one per node walked, range iteration and function call, plus what functions
  // charge. 0 means no limit. The default allows a few seconds of work, far beyond
  // any real chart, and stops loops such as {{range 10000000000}}.
  uint64_t max_steps = 200'000'000;
  // Bytes of output of the top-level execution (nested executions count too). 0: no limit.
  size_t max_output_bytes = 256u << 20;
  // When set and true, the execution stops with "execution cancelled".
  const std::atomic<bool>* cancel = nullptr;
};

class Template {
 public:
  // A new template with its own namespace (Go's template.New). Also available as tmpl::New.
  static Template New(std::string name);

  // A new template associated with this one: same namespace, delimiters copied (Go's t.New).
  // It joins the namespace once parsed or added.
  Template NewAssociated(std::string name) const;

  const std::string& Name() const;

  // Action delimiters for later Parse calls; empty means "{{" or "}}".
  Template& Delims(std::string left, std::string right);

  // Adds functions to the namespace (later calls override names). Functions must be added before
  // parsing templates that use them. Names must be identifiers; an invalid name is an error.
  Result<void> Funcs(const FuncMap& funcs);

  // Go's Option: "missingkey=default|invalid|zero|error". Unknown text is an error
  // ("unrecognized option: ...").
  Result<void> Option(std::string_view opt);

  // Bounds for executions started from this namespace.
  void SetLimits(const ExecLimits& limits);
  const ExecLimits& Limits() const;

  // Parses text as the body of this template; {{define}} and {{block}} add associated
  // templates. A body that is only space and comments does not replace an existing definition;
  // two non-empty definitions of one name in one text are an error. On error nothing changes.
  Result<void> Parse(std::string_view text);

  // Parses many texts, each as the body of the associated template of its name, with the
  // outcome of calling NewAssociated(name).Parse(text) for each in order: the parsing itself
  // runs on up to `threads` threads (this one included), the namespace changes on this thread
  // in the given order. Stops at the first text in order that fails: returns its index and
  // error, with the texts before it added. The texts must outlive the call only.
  struct ParseAtFailure {
    size_t index;
    Error error;
  };
  std::optional<ParseAtFailure> ParseAll(
      const std::vector<std::pair<std::string, std::string_view>>& texts, int threads);

  // Adds a parsed tree under `name` (this template when name == Name()); returns the template.
  Result<Template> AddParseTree(std::string_view name, std::shared_ptr<const Tree> tree);

  // The associated template of that name, or nullopt.
  std::optional<Template> Lookup(std::string_view name) const;

  // All templates of the namespace, sorted by name.
  std::vector<Template> Templates() const;

  // "; defined templates are: \"a\", \"b\"" (sorted) or "" when there are none.
  std::string DefinedTemplates() const;

  // A copy of the namespace with this template; later definitions in either do not affect the
  // other. Functions and limits are copied; as in Go, the missingkey option is not (the clone
  // starts with the default).
  Template Clone() const;

  // A namespace layered over this one, cheap to make: it sees this namespace's templates and
  // functions; templates parsed or added in it (and functions added to it) hide those of the
  // same name below and stay invisible to this namespace. As with Clone, the missingkey option
  // starts at the default. This namespace must not change while the overlay is in use.
  Template Overlay() const;

  // Executes this template with `data` as dot and $; appends the output to `out` (partial output
  // stays there on error).
  Result<void> Execute(std::string& out, const Value& data) const;
  Result<std::string> ExecuteToString(const Value& data) const;

  // Executes the associated template `name`. Error when there is none: template: no template
  // "x" associated with template "y".
  Result<void> ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const;

  // The parse tree of this template, or null before parsing.
  std::shared_ptr<const Tree> tree() const;

  // True when both handles are the same template.
  friend bool operator==(const Template& a, const Template& b) { return a.data_ == b.data_; }

 private:
  // The executor reaches the namespace through TemplateInternals (exec_internal.h).
  friend struct TemplateInternals;
  struct Data;
  struct Common;
  Template(std::shared_ptr<Data> data, std::shared_ptr<Common> common)
      : data_(std::move(data)), common_(std::move(common)) {}

  std::shared_ptr<Data> data_;
  std::shared_ptr<Common> common_;
};

inline Template New(std::string name) { return Template::New(std::move(name)); }

// True for errors of execution (as opposed to parsing or a missing template name).
bool IsExecError(const Error& err);

// Go's template.IsTrue: the truth of a value for if/with/and/or/not. Every value has one here.
bool IsTrue(const Value& v);

// The escapers of the html, js and urlquery built-ins (Go's HTMLEscapeString,
// JSEscapeString, url.QueryEscape).
std::string HTMLEscapeString(std::string_view s);
std::string JSEscapeString(std::string_view s);
std::string URLQueryEscape(std::string_view s);

}  // namespace zarn::tmpl
