#pragma once

// Internals shared by the template namespace, the executor and the built-in functions.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tmpl/func.h"
#include "platform/tmpl/node.h"
#include "platform/tmpl/template.h"

namespace zarn::tmpl {

struct Template::Data {
  std::string name;
  std::shared_ptr<const Tree> tree;
  std::string left_delim;
  std::string right_delim;
};

struct Template::Common {
  // The empty function map every new namespace starts with (one, shared).
  static std::shared_ptr<const FuncMap> NoFuncs() {
    static const auto empty = std::make_shared<const FuncMap>();
    return empty;
  }

  // Templates defined in this namespace; names not found here are looked up in `base`.
  std::map<std::string, std::shared_ptr<Template::Data>, std::less<>> tmpl;
  // The namespace this one overlays (Template::Overlay), or null.
  std::shared_ptr<const Common> base;
  MissingKey missing_key = MissingKey::kInvalid;
  // Shared with clones and overlays until either adds functions; never null.
  std::shared_ptr<const FuncMap> funcs = NoFuncs();
  ExecLimits limits;

  // The template of that name here or in a namespace below, or null.
  const std::shared_ptr<Template::Data>* Find(std::string_view name) const {
    for (const Common* c = this; c != nullptr; c = c->base.get()) {
      if (auto it = c->tmpl.find(name); it != c->tmpl.end()) return &it->second;
    }
    return nullptr;
  }
  // Every visible template by name (a name defined in an overlay hides the one below).
  std::map<std::string, std::shared_ptr<Template::Data>, std::less<>> All() const {
    std::map<std::string, std::shared_ptr<Template::Data>, std::less<>> all;
    for (const Common* c = this; c != nullptr; c = c->base.get()) {
      for (const auto& [name, data] : c->tmpl) all.emplace(name, data);
    }
    return all;
  }
};

// What the executor needs of a template handle beyond its public interface.
struct TemplateInternals {
  static const std::shared_ptr<Template::Data>& data(const Template& t) { return t.data_; }
  static const std::shared_ptr<Template::Common>& common(const Template& t) { return t.common_; }
};

// A value during execution, with the part of Go's reflect.Value that changes behaviour: whether
// there is a value at all (a missing map key gives none), and whether it sits in an
// interface-typed slot (an element of []interface {} or a value of map[string]interface {}).
struct RV {
  enum class State : uint8_t { kInvalid, kConcrete, kIface };
  State state = State::kInvalid;
  Value v;

  static RV Invalid() { return RV(); }
  static RV Concrete(Value x) { return RV{State::kConcrete, std::move(x)}; }
  static RV Iface(Value x) { return RV{State::kIface, std::move(x)}; }
  // A value held in a slot whose Go type is `elem` ("interface {}" or a concrete type).
  static RV InSlot(Value x, const std::string& elem) {
    return elem == "interface {}" ? Iface(std::move(x)) : Concrete(std::move(x));
  }

  bool valid() const { return state != State::kInvalid; }
  bool iface() const { return state == State::kIface; }
  // reflect's Type().String(): "interface {}" for a value in an interface slot.
  std::string TypeName() const { return iface() ? "interface {}" : v.GoTypeName(); }
  // Go's indirectInterface: the value inside an interface, or invalid for a nil interface.
  RV Indirect() const {
    if (state == State::kIface) return v.IsNil() ? Invalid() : Concrete(v);
    return *this;
  }
};

// An error raised inside a built-in; becomes "error calling NAME: TEXT".
struct BuiltinError {
  std::string text;
};

// The signature of a built-in: parameters are Go types, or reflect.Value (nullopt), which takes
// any value as it is, invalid ones included.
struct Builtin {
  std::vector<std::optional<GoType>> params;
  bool variadic = false;
  // Called with the converted arguments; throws BuiltinError.
  RV (*fn)(std::vector<RV>& args);
};

// The built-in functions by name (and, or, call, html, index, slice, js, len, not, print, printf,
// println, urlquery, eq, ge, gt, le, lt, ne). `and` and `or` are evaluated by the executor.
const std::map<std::string, Builtin, std::less<>>& Builtins();

// Go's isTrue on a value with interfaces already unwrapped.
bool Truth(const RV& v);

// The zero value of a Go type spelled as reflect does ("string", "[]interface {}", ...).
RV ZeroOfType(const std::string& type_name);

// Calls a function value with already evaluated arguments, as the `call` built-in does.
// Implemented by the executor (it needs the running execution as CallContext).
RV CallFuncValue(const RV& fn, std::vector<RV>& args);

// Executes template t (its own tree) with data into out; the top-level entry of an execution.
Result<void> ExecuteTemplateTree(const Template& t, std::string& out, const Value& data);

}  // namespace zarn::tmpl
