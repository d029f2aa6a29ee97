/*
 * Implements the run-time type descriptions that template function calls rest on: building slice
 * and map types, testing whether a value fits a type, producing zero values and printing
 * signatures. A GoType pairs a kind, which picks the switch branch, with its Go spelling and
 * element spelling, which are compared as text. Zero works from such a descriptor, while
 * ZeroOfType parses the spelling alone and returns an RV that also records whether the slot is an
 * interface.
 */
#include "platform/tmpl/func.h"

#include <fmt/format.h>

#include "platform/tmpl/exec_internal.h"

namespace zarn::tmpl {

using value::Kind;

GoType GoType::Slice(std::string elem) {
  // Must be built before elem is moved from on the next line.
  std::string name = "[]" + elem;
  return GoType(Kind::kSlice, std::move(name), std::move(elem));
}

GoType GoType::Map(std::string elem) {
  std::string name = "map[string]" + elem;
  return GoType(Kind::kMap, std::move(name), std::move(elem));
}

bool GoType::CanBeNil() const {
  switch (kind_) {
    case Kind::kInterface:
    case Kind::kSlice:
    case Kind::kMap:
    case Kind::kAnyMap:
    case Kind::kObject:
    case Kind::kFunc:
      return true;
    default:
      return false;
  }
}

// Matching is exact, with no conversion: a list whose elem_type is "string" does not fit
// "[]interface {}". Each kind test comes first so that the accessor after it only runs on a value
// of that kind.
bool GoType::Accepts(const Value& v) const {
  switch (kind_) {
    case Kind::kInterface:
      return true;
    case Kind::kBool:
      return v.kind() == value::Kind::kBool;
    case Kind::kInt:
      return v.kind() == value::Kind::kInt;
    case Kind::kInt64:
      return v.kind() == value::Kind::kInt64;
    case Kind::kUint64:
      return v.kind() == value::Kind::kUint64;
    case Kind::kFloat64:
      return v.kind() == value::Kind::kFloat64;
    case Kind::kString:
      return v.kind() == value::Kind::kString;
    case Kind::kSlice:
      return v.kind() == value::Kind::kList && v.AsList()->elem_type == elem_;
    case Kind::kMap:
      return v.kind() == value::Kind::kMap && v.AsMap()->elem_type == elem_;
    case Kind::kAnyMap:
      return v.kind() == value::Kind::kAnyMap;
    case Kind::kObject:
      return v.kind() == value::Kind::kObject && v.AsObject()->TypeName() == name_;
    case Kind::kFunc:
      // Functions travel as objects, so the cast tells them from other objects before the
      // signature text is compared.
      return v.kind() == value::Kind::kObject &&
             dynamic_cast<const FuncValue*>(v.AsObject().get()) != nullptr &&
             v.AsObject()->TypeName() == name_;
  }
  return false;
}

Value GoType::Zero() const {
  switch (kind_) {
    case Kind::kBool:
      return Value(false);
    case Kind::kInt:
      return Value::Int(0);
    case Kind::kInt64:
      return Value::Int64(0);
    case Kind::kUint64:
      return Value::Uint64(0);
    case Kind::kFloat64:
      return Value(0.0);
    case Kind::kString:
      return Value("");
    case Kind::kSlice:
      return Value::NewList({}, elem_);
    case Kind::kMap:
      return Value::NewMap(elem_);
    case Kind::kAnyMap:
      return Value::NewAnyMap();
    default:
      return Value();
  }
}

// Parameters "string" and "int" with variadic set, result "bool" and returns_error give
// "func(string, ...int) (bool, error)".
std::string Signature::ToString() const {
  std::string out = "func(";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ", ";
    if (variadic && i + 1 == params.size()) out += "...";
    out += params[i].name();
  }
  out += ")";
  if (returns_error) {
    out += " (" + result.name() + ", error)";
  } else {
    out += " " + result.name();
  }
  return out;
}

std::string FuncValue::Format() const {
  return fmt::format("{:#x}", reinterpret_cast<uintptr_t>(this));
}

RV ZeroOfType(const std::string& t) {
  if (t == "interface {}") return RV::Iface(Value());
  if (t == "string") return RV::Concrete(Value(""));
  if (t == "int") return RV::Concrete(Value::Int(0));
  if (t == "int64") return RV::Concrete(Value::Int64(0));
  if (t == "uint64") return RV::Concrete(Value::Uint64(0));
  if (t == "float64") return RV::Concrete(Value(0.0));
  if (t == "bool") return RV::Concrete(Value(false));
  if (t.starts_with("[]")) return RV::Concrete(Value::NewList({}, t.substr(2)));
  if (t == "map[interface {}]interface {}") return RV::Concrete(Value::NewAnyMap());
  // The prefix is 11 characters long, so "map[string][]int" leaves "[]int" as the element type.
  if (t.starts_with("map[string]")) return RV::Concrete(Value::NewMap(t.substr(11)));
  // An unrecognised spelling still yields a valid() RV, not RV::Invalid().
  return RV::Concrete(Value());
}

}  // namespace zarn::tmpl
