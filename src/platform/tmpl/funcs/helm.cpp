/*
 * Builds the function map for Helm templates and rewords template errors for the file being
 * rendered. HelmFuncs starts from Sprig's map, then removes, adds or replaces entries according to
 * the options. include and tpl run further templates through the CallContext they are called with,
 * and include counts its nesting per thread. required and fail wrap their message in two markers,
 * which HelmExecError later uses to cut the message out of the surrounding error text.
 */
#include "platform/tmpl/funcs/helm.h"

#include <re2/re2.h>

#include <unordered_map>

#include "platform/golang/quote.h"
#include "platform/golang/strconv.h"
#include "platform/golang/strings.h"
#include "platform/golang/unicode.h"
#include "platform/json/marshal.h"
#include "platform/json/unmarshal.h"
#include "platform/tmpl/funcs/sprig.h"
#include "platform/tmpl/funcs/sprig_internal.h"
#include "platform/tmpl/funcs/toml_encode.h"
#include "platform/tmpl/template.h"
#include "platform/yaml/yaml.h"

namespace zarn::tmpl {
namespace {

using value::Value;

// Compared with > before the count goes up, so 1001 nested includes of one name run and the next
// fails.
constexpr int kMaxIncludeNesting = 1000;
// The pattern in HelmExecError spells out both markers, so a change here must be made there too.
constexpr std::string_view kErrStart = "HELM_ERR_START";
constexpr std::string_view kErrEnd = "HELM_ERR_END";

// How deep each template name is being included on this thread.
std::unordered_map<std::string, int>& IncludeDepths() {
  // Function maps used on the same thread share these counts. An entry stays, at zero, once its
  // includes have returned.
  thread_local std::unordered_map<std::string, int> depths;
  return depths;
}

Error Marked(const std::string& msg) {
  return PlainError(std::string(kErrStart) + msg + std::string(kErrEnd));
}

Value ErrorMap(const Error& err) {
  Value m = Value::NewMap();
  m.AsMap()->items["Error"] = Value(err.Text());
  return m;
}

Value ErrorList(const Error& err) { return Value::NewList({Value(err.Text())}); }

Func Include(const HelmFuncOptions& options) {
  // The root name is captured by value because the function outlives this call, while options may
  // be a temporary (HelmFuncs has a default argument).
  return MakeFunc([root = options.root_name](CallContext& ctx, std::string name,
                                             Value data) -> Result<std::string> {
    auto& depths = IncludeDepths();
    // The entry starts at 0 on first use. A cycle through several templates, a to b to a, is
    // caught too, since the count of a rises on each round.
    int& depth = depths[name];
    if (depth > kMaxIncludeNesting) {
      return std::unexpected(PlainError("rendering template has a nested reference name: " + name +
                                        ": unable to execute template"));
    }
    // Checked before the count goes up, so this early return leaves it balanced.
    if (!ctx.tmpl().Lookup(name)) {
      return std::unexpected(PlainError("template: no template " + golang::Quote(name) +
                                        " associated with template " + golang::Quote(root)));
    }
    ++depth;
    auto out = ctx.ExecuteTemplate(ctx.tmpl(), name, data);
    // Reached for a failed result too, as out carries the error as a value; without this the name
    // would stay too deep for later renders on the thread.
    --IncludeDepths()[name];
    return out;
  });
}

Func Tpl(const HelmFuncOptions& options) {
  return MakeFunc([root = options.root_name, strict = options.strict](
                      CallContext& ctx, std::string text, Value data) -> Result<std::string> {
    // Helm parses the text into a clone of the namespace, so that its definitions last only for
    // this call; an overlay gives the same view without copying every template.
    Template clone = ctx.tmpl().Overlay();
    // Set before the text is run, so that the option already governs missing map keys in it.
    if (auto r = clone.Option(strict ? "missingkey=error" : "missingkey=zero"); !r) {
      return std::unexpected(r.error());
    }
    Template t = clone.NewAssociated(root);
    if (auto r = t.Parse(text); !r) {
      return std::unexpected(
          PlainError("cannot parse template " + golang::Quote(text) + ": " + r.error().Text()));
    }
    // The object just parsed, not the namespace's template of its name: an empty text leaves
    // the namespace's definition in place (that may be the text of an enclosing tpl call).
    auto out = ctx.Execute(t, data);
    if (!out) {
      return std::unexpected(PlainError("error during tpl function execution for " +
                                        golang::Quote(text) + ": " + out.error().Text()));
    }
    // Done in strict mode too. The same text is also removed where it came from the data.
    return StripNoValue(*out);
  });
}

}  // namespace

std::string HelmToYaml(const Value& v) {
  // If either step fails the result is "", and the error is lost.
  auto data = json::ReplaceObjectsByJSON(v);
  if (!data) return "";
  auto y = yaml::Marshal(*data);
  if (!y) return "";
  std::string out = std::move(*y);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

FuncMap HelmFuncs(const HelmFuncOptions& options) {
  // Assignments below replace Sprig's entry where the name is the same.
  FuncMap m = SprigFuncs();
  m.erase("env");
  m.erase("expandenv");
  m["toYaml"] = MakeFunc([](CallContext& ctx, Value v) -> Result<std::string> {
    std::string out = HelmToYaml(v);
    // A failed charge fails the call, unlike a value that cannot be written, which gives "".
    ZARN_TRY(funcs::ChargeSize(ctx, out.size()));
    return out;
  });
  m["fromYaml"] = MakeFunc([](std::string s) -> Value {
    yaml::UnmarshalOptions o;
    o.target = yaml::JSONTarget::kMap;
    auto r = yaml::Unmarshal(s, o);
    // The failure becomes data and rendering goes on; a template has to look at the "Error" key to
    // notice it.
    if (!r) return ErrorMap(r.error());
    return *r;
  });
  m["fromYamlArray"] = MakeFunc([](std::string s) -> Value {
    yaml::UnmarshalOptions o;
    o.target = yaml::JSONTarget::kSlice;
    auto r = yaml::Unmarshal(s, o);
    if (!r) return ErrorList(r.error());
    return *r;
  });
  m["toJson"] = MakeFunc([](CallContext& ctx, Value v) -> Result<std::string> {
    auto r = json::Marshal(v, true);
    if (!r) return std::string();
    ZARN_TRY(funcs::ChargeSize(ctx, r->size()));
    return *r;
  });
  m["fromJson"] = MakeFunc([](std::string s) -> Value {
    json::Decoded d = json::Unmarshal(s, json::Into::kMap);
    if (d.error) {
      // Adds to the map that Unmarshal returned, so whatever it already holds stays beside the
      // message. This relies on d.value being a map even on error.
      d.value.AsMap()->items["Error"] = Value(d.error.Text());
    }
    return d.value;
  });
  m["fromJsonArray"] = MakeFunc([](std::string s) -> Value {
    json::Decoded d = json::Unmarshal(s, json::Into::kSlice);
    // Unlike fromJson, this drops whatever was decoded and returns just the message.
    if (d.error) return ErrorList(d.error);
    return d.value;
  });
  m["toToml"] = MakeFunc([](Value v) -> Result<std::string> {
    // Helm's encoder panics on nil (reflect has no type to look at); the call fails.
    if (v.IsNil()) {
      return std::unexpected(PlainError("reflect: call of reflect.Value.Type on zero Value"));
    }
    auto r = funcs::EncodeTOML(v);
    // An encoding error becomes the function's output; only nil, caught above, makes the call
    // fail.
    return r ? *r : r.error().Text();
  });
  m["include"] = Include(options);
  m["tpl"] = Tpl(options);
  m["required"] = MakeFunc([lint = options.lint_mode](std::string warn, Value v) -> Result<Value> {
    // Only nil and "" count as missing: 0, false and an empty list or map pass through.
    bool missing = v.IsNil() || (v.kind() == value::Kind::kString && v.AsString().empty());
    if (!missing) return v;
    if (lint) return Value("");
    return std::unexpected(Marked(warn));
  });
  m["fail"] = MakeFunc([lint = options.lint_mode](std::string msg) -> Result<std::string> {
    if (lint) return std::string();
    return std::unexpected(Marked(msg));
  });
  if (options.lookup) {
    m["lookup"] = MakeFunc(
        [lookup = options.lookup](std::string api, std::string kind, std::string ns,
                                  std::string name) { return lookup(api, kind, ns, name); });
  } else {
    m["lookup"] = MakeFunc([](std::string, std::string, std::string, std::string) -> value::Map {
      // A new map for each call, so a template that changes its result does not affect other
      // calls.
      return std::make_shared<value::MapData>();
    });
  }
  // With DNS enabled, the entry from Sprig's map stays as it is.
  if (!options.enable_dns) {
    m["getHostByName"] = MakeFunc([](std::string) { return std::string(); });
  }
  return m;
}

Error HelmParseError(std::string_view filename, const Error& err) {
  std::string text = err.Text();
  // "template: a.yaml:3: unexpected EOF" gives the position "a.yaml:3" and the message "unexpected
  // EOF". Of a message that itself contains ": ", only the last part is kept.
  std::vector<std::string> tokens = golang::SplitN(text, ": ", -1);
  if (tokens.size() == 1) {
    return PlainError("parse error in (" + std::string(filename) + "): " + text);
  }
  return PlainError("parse error at (" + tokens[1] + "): " + tokens.back());
}

Error HelmExecError(std::string_view filename, const Error& err) {
  if (!IsExecError(err)) return err;
  std::string text = err.Text();
  // At most three pieces, so a message containing ": " stays whole in tokens[2].
  std::vector<std::string> tokens = golang::SplitN(text, ": ", 3);
  if (tokens.size() != 3) {
    return PlainError("execution error in (" + std::string(filename) + "): " + text);
  }
  // (?s) lets the dot match newlines, so a message of several lines is captured whole.
  static const re2::RE2 marked("HELM_ERR_START((?s).*)HELM_ERR_END");
  std::string msg;
  // For a.yaml:3:4 and a marked "no host" the result is "execution error at (a.yaml:3:4): no
  // host"; text that enclosing calls put around the markers is dropped.
  if (re2::RE2::PartialMatch(tokens[2], marked, &msg)) {
    return PlainError("execution error at (" + tokens[1] + "): " + msg);
  }
  return err;
}

std::string StripNoValue(std::string_view s) { return golang::ReplaceAll(s, "<no value>", ""); }

}  // namespace zarn::tmpl
