#pragma once

// Functions callable from templates, declared with Go parameter types.
//
// The engine converts and checks arguments the way Go's text/template does with reflection, so
// a function only sees values of the types it declared, and every mistake in a template reads
// like Go's: "wrong number of args for trim: want 1 got 2", "wrong type for value; expected
// string; got int", "expected integer; found \"x\"", "invalid value; expected string". An error
// returned by a function is reported as "error calling NAME: <text of the error>".
//
// Two ways to declare a function:
//
//   1. From a C++ callable, whose parameter types give the Go types (see MakeFunc):
//        funcs["trimPrefix"] = MakeFunc([](std::string prefix, std::string s) {
//          return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
//        });
//        funcs["list"] = MakeFunc([](Variadic<Value> items) { ... return Value; });
//        funcs["atoi"] = MakeFunc([](std::string s) -> Int { ... });
//        funcs["mustToJson"] = MakeFunc([](Value v) -> Result<std::string> { ... });
//        funcs["include"] = MakeFunc([](CallContext& ctx, std::string name, Value data) {...});
//
//   2. With an explicit Signature and a FuncImpl that receives the converted arguments.

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/value/value.h"

namespace zarn::tmpl {

using value::Value;

class Template;

// A Go type as far as the template engine needs one: to convert literal arguments, to check that
// a value is assignable to a parameter, to give the zero value of a map element and to name the
// type in error messages (reflect's spelling: "interface {}", "[]string", "map[string]interface
// {}", "*chart.Metadata").
class GoType {
 public:
  enum class Kind {
    kInterface,  // interface {}: takes any value, nil included
    kBool,
    kInt,      // Go int
    kInt64,    // Go int64
    kUint64,   // Go uint64
    kFloat64,  // Go float64
    kString,
    kSlice,   // []elem; values are lists whose elem_type is elem
    kMap,     // map[string]elem; values are maps whose elem_type is elem
    kAnyMap,  // map[interface {}]interface {}
    kObject,  // a host object type, matched by Object::TypeName()
    kFunc,    // a function value (FuncValue), for parameters of `call`-like functions
  };

  GoType() = default;  // interface {}
  static GoType Interface() { return GoType(); }
  static GoType Bool() { return GoType(Kind::kBool, "bool"); }
  static GoType Int() { return GoType(Kind::kInt, "int"); }
  static GoType Int64() { return GoType(Kind::kInt64, "int64"); }
  static GoType Uint64() { return GoType(Kind::kUint64, "uint64"); }
  static GoType Float64() { return GoType(Kind::kFloat64, "float64"); }
  static GoType String() { return GoType(Kind::kString, "string"); }
  static GoType Slice(std::string elem = "interface {}");
  static GoType Map(std::string elem = "interface {}");
  static GoType AnyMap() { return GoType(Kind::kAnyMap, "map[interface {}]interface {}"); }
  static GoType Object(std::string type_name) {
    return GoType(Kind::kObject, std::move(type_name));
  }
  static GoType Func(std::string type_name) { return GoType(Kind::kFunc, std::move(type_name)); }

  Kind kind() const { return kind_; }
  // reflect's String() of the type.
  const std::string& name() const { return name_; }
  // The element type name of a slice or map ("interface {}", "string", ...).
  const std::string& elem() const { return elem_; }
  // Whether Go's untyped nil converts to the type (interfaces, slices, maps, pointers, funcs).
  bool CanBeNil() const;
  // Whether a non-nil value is assignable to a parameter of this type.
  bool Accepts(const Value& v) const;
  // The zero value of the type: "" for string, int 0 for int, an empty list for a slice, ...;
  // nil for interface {}, objects and functions.
  Value Zero() const;

  friend bool operator==(const GoType& a, const GoType& b) {
    return a.kind_ == b.kind_ && a.name_ == b.name_;
  }

 private:
  GoType(Kind k, std::string name, std::string elem = "")
      : kind_(k), name_(std::move(name)), elem_(std::move(elem)) {}
  Kind kind_ = Kind::kInterface;
  std::string name_ = "interface {}";
  std::string elem_;
};

// The Go signature of a function: func(params...) result, or func(params...) (result, error).
struct Signature {
  std::vector<GoType> params;  // when variadic, the last entry is the element type of the ...
  bool variadic = false;
  GoType result;               // interface {} unless told otherwise
  bool returns_error = false;  // the function also returns an error

  // Go's spelling, e.g. "func(string, ...interface {}) (string, error)".
  std::string ToString() const;
};

class CallContext;

// The body of a function: receives exactly the converted arguments (the variadic ones flattened
// at the end). A returned error becomes "error calling NAME: <error text>".
using FuncImpl = std::function<Result<Value>(CallContext& ctx, std::vector<Value>& args)>;

struct Func {
  Signature sig;
  FuncImpl impl;
};

// Functions by name, as given to Template::Funcs. Later maps override earlier names.
using FuncMap = std::map<std::string, Func, std::less<>>;

// A function as a value (Go's func kind), e.g. a field that holds a function for the `call`
// built-in. Its Go type name is the signature's spelling.
class FuncValue : public value::Object {
 public:
  explicit FuncValue(Func fn) : fn_(std::move(fn)) {}
  const Func& func() const { return fn_; }
  std::string TypeName() const override { return fn_.sig.ToString(); }
  bool Field(const std::string&, Value*) const override { return false; }
  std::string Format() const override;  // an address-like text, as Go prints a func value
  static Value Make(Func fn) { return Value(std::make_shared<FuncValue>(std::move(fn))); }

 private:
  Func fn_;
};

// A host object whose methods have Go signatures: the engine converts the arguments of
// {{.Obj.Method a b}} against the signature before it calls Object::CallMethod. Objects that are
// not TypedObjects get their arguments unconverted, as if every method were
// func(...interface {}) interface {}.
class TypedObject : public value::Object {
 public:
  // The signature of a method, or nullopt when the object has no such method.
  virtual std::optional<Signature> MethodSignature(std::string_view name) const = 0;
  bool HasMethod(const std::string& name) const override {
    return MethodSignature(name).has_value();
  }
};

// What a function may ask of the execution that calls it. Valid only during the call.
class CallContext {
 public:
  virtual ~CallContext() = default;
  // The template whose execution is running (Go's receiver of Execute): the namespace that
  // {{template}} and functions such as include look names up in.
  virtual const Template& tmpl() const = 0;
  // Executes the named template of `t` (any template set, e.g. a clone made by a tpl-like
  // function) with `data` as a nested execution: it counts towards this execution's template
  // depth, step budget, output limit and cancellation, so runaway recursion through functions
  // ends in an error instead of exhausting the stack. Errors are those of Template::Execute.
  virtual Result<std::string> ExecuteTemplate(const Template& t, std::string_view name,
                                              const Value& data) = 0;
  // The same for the template object `t` itself, as Go's t.Execute: its own tree, even when the
  // namespace holds another template of its name (parsing an empty body never replaces a
  // definition in the namespace, but the object parsed still gets the empty tree).
  virtual Result<std::string> Execute(const Template& t, const Value& data) = 0;
  // Charges `steps` units of work to the execution's step budget (for functions that loop or
  // build large values); fails once the budget is spent or the execution was cancelled.
  virtual Result<void> Charge(uint64_t steps) = 0;
  // Nesting depth of template invocations at this call (0 in the top template).
  virtual int depth() const = 0;
};

// ---- Declaring functions from C++ callables ------------------------------------------------
//
// Parameter types and the Go types they declare:
//   value::Value                        interface {}
//   std::string (or const&)             string
//   bool                                bool
//   Int                                 int
//   int64_t                             int64
//   uint64_t                            uint64
//   double                              float64
//   value::List                         []interface {}
//   value::Map                          map[string]interface {}
//   std::vector<std::string>            []string
//   std::optional<std::vector<std::string>>  []string that may be nil (result only)
//   Variadic<T> (last parameter only)   ...T  (T one of the above)
// An optional first parameter `CallContext&` is not a Go parameter.
// Result types: any of the above (Value means interface {}), or Result<T> for (T, error). A
// List or Map result that is null is given as an empty list or map, as Go prints nil slices and
// maps like empty ones.

// Go's int, distinct from int64 in type names and argument checks.
struct Int {
  int64_t v = 0;
  Int() = default;
  Int(int64_t x) : v(x) {}  // NOLINT: implicit on purpose
  operator int64_t() const { return v; }
};

// The trailing ... parameter of a variadic function.
template <class T>
struct Variadic {
  std::vector<T> items;
  size_t size() const { return items.size(); }
  const T& operator[](size_t i) const { return items[i]; }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }
};

namespace func_detail {

template <class T>
inline constexpr bool kUnsupported = false;

// Go type and conversions of one C++ parameter or result type.
template <class T>
struct Traits {
  static_assert(kUnsupported<T>,
                "unsupported parameter type: see the table in func.h (Go int is tmpl::Int)");
};

template <>
struct Traits<Value> {
  static GoType Type() { return GoType::Interface(); }
  static Value From(Value v) { return v; }
  static Value To(Value v) { return v; }
};
template <>
struct Traits<std::string> {
  static GoType Type() { return GoType::String(); }
  static std::string From(const Value& v) { return v.AsString(); }
  static Value To(std::string s) { return Value(std::move(s)); }
};
template <>
struct Traits<bool> {
  static GoType Type() { return GoType::Bool(); }
  static bool From(const Value& v) { return v.AsBool(); }
  static Value To(bool b) { return Value(b); }
};
template <>
struct Traits<Int> {
  static GoType Type() { return GoType::Int(); }
  static Int From(const Value& v) { return Int(v.AsInt()); }
  static Value To(Int i) { return Value::Int(i.v); }
};
template <>
struct Traits<int64_t> {
  static GoType Type() { return GoType::Int64(); }
  static int64_t From(const Value& v) { return v.AsInt(); }
  static Value To(int64_t i) { return Value::Int64(i); }
};
template <>
struct Traits<uint64_t> {
  static GoType Type() { return GoType::Uint64(); }
  static uint64_t From(const Value& v) { return v.AsUint64(); }
  static Value To(uint64_t u) { return Value::Uint64(u); }
};
template <>
struct Traits<double> {
  static GoType Type() { return GoType::Float64(); }
  static double From(const Value& v) { return v.AsFloat(); }
  static Value To(double f) { return Value(f); }
};
template <>
struct Traits<value::List> {
  static GoType Type() { return GoType::Slice(); }
  static value::List From(const Value& v) {
    return v.kind() == value::Kind::kList ? v.AsList() : std::make_shared<value::ListData>();
  }
  static Value To(value::List l) { return l ? Value(std::move(l)) : Value::NewList(); }
};
template <>
struct Traits<value::Map> {
  static GoType Type() { return GoType::Map(); }
  static value::Map From(const Value& v) {
    return v.kind() == value::Kind::kMap ? v.AsMap() : std::make_shared<value::MapData>();
  }
  static Value To(value::Map m) { return m ? Value(std::move(m)) : Value::NewMap(); }
};
template <>
struct Traits<std::vector<std::string>> {
  static GoType Type() { return GoType::Slice("string"); }
  static std::vector<std::string> From(const Value& v) {
    std::vector<std::string> out;
    if (v.kind() == value::Kind::kList) {
      for (const Value& item : v.AsList()->items) out.push_back(item.AsString());
    }
    return out;
  }
  static Value To(const std::vector<std::string>& xs) {
    std::vector<Value> items(xs.begin(), xs.end());
    return Value::NewList(std::move(items), "string");
  }
};

// A []string that may be nil (Go's nil slice: printed as [], JSON null): nullopt.
template <>
struct Traits<std::optional<std::vector<std::string>>> {
  static GoType Type() { return GoType::Slice("string"); }
  static Value To(const std::optional<std::vector<std::string>>& xs) {
    Value v = Traits<std::vector<std::string>>::To(xs.value_or(std::vector<std::string>{}));
    v.AsList()->nil = !xs.has_value();
    return v;
  }
};

template <class T>
struct IsVariadic : std::false_type {};
template <class T>
struct IsVariadic<Variadic<T>> : std::true_type {
  using Elem = T;
};

template <class T>
struct ResultTraits {
  using Inner = T;
  static constexpr bool kError = false;
};
template <class T>
struct ResultTraits<Result<T>> {
  using Inner = T;
  static constexpr bool kError = true;
};

template <class T>
using Bare = std::remove_cvref_t<T>;

template <class T>
struct ResultTo {
  static Value To(T v) { return Traits<T>::To(std::move(v)); }
  static GoType Type() { return Traits<T>::Type(); }
};
template <>
struct ResultTo<int> {
  static Value To(int v) { return Value::Int(v); }
  static GoType Type() { return GoType::Int(); }
};

template <class F>
struct CallableTraits : CallableTraits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...) const> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct CallableTraits<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};

template <class Tuple>
struct WithoutContext {
  static constexpr bool kHasContext = false;
  using Args = Tuple;
};
template <class First, class... Rest>
struct WithoutContext<std::tuple<First, Rest...>> {
  static constexpr bool kHasContext = std::is_same_v<First, CallContext&>;
  using Args = std::conditional_t<kHasContext, std::tuple<Rest...>, std::tuple<First, Rest...>>;
};

template <class A>
GoType ParamType() {
  if constexpr (IsVariadic<Bare<A>>::value) {
    return Traits<typename IsVariadic<Bare<A>>::Elem>::Type();
  } else {
    return Traits<Bare<A>>::Type();
  }
}

template <class A>
Bare<A> ConvertArg(std::vector<Value>& args, size_t i) {
  using T = Bare<A>;
  if constexpr (IsVariadic<T>::value) {
    using E = typename IsVariadic<T>::Elem;
    T out;
    for (size_t j = i; j < args.size(); ++j) out.items.push_back(Traits<E>::From(args[j]));
    return out;
  } else {
    return Traits<T>::From(args[i]);
  }
}

template <class F, class R, bool kCtx, class... A, size_t... I>
Result<Value> Invoke(F& f, CallContext& ctx, std::vector<Value>& args, std::index_sequence<I...>) {
  auto call = [&]() -> decltype(auto) {
    if constexpr (kCtx) {
      return f(ctx, ConvertArg<A>(args, I)...);
    } else {
      return f(ConvertArg<A>(args, I)...);
    }
  };
  using RT = ResultTraits<Bare<R>>;
  using Inner = Bare<typename RT::Inner>;
  if constexpr (RT::kError) {
    auto r = call();
    if (!r) return std::unexpected(std::move(r).error());
    if constexpr (std::is_void_v<Inner>) {
      return Value();
    } else {
      return ResultTo<Inner>::To(std::move(*r));
    }
  } else {
    return ResultTo<Inner>::To(call());
  }
}

template <class F, class R, bool kCtx, class... A>
Func Build(F f, std::tuple<A...>*) {
  Func out;
  ((out.sig.params.push_back(ParamType<A>())), ...);
  if constexpr (sizeof...(A) > 0) {
    using Last = Bare<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>>;
    out.sig.variadic = IsVariadic<Last>::value;
  }
  using RT = ResultTraits<Bare<R>>;
  out.sig.returns_error = RT::kError;
  if constexpr (!std::is_void_v<Bare<typename RT::Inner>>) {
    out.sig.result = ResultTo<Bare<typename RT::Inner>>::Type();
  }
  out.impl = [f = std::move(f)](CallContext& ctx, std::vector<Value>& args) mutable {
    return Invoke<F, R, kCtx, A...>(f, ctx, args, std::index_sequence_for<A...>{});
  };
  return out;
}

}  // namespace func_detail

// Declares a function from a lambda or function pointer; see the type table above.
template <class F>
Func MakeFunc(F f) {
  using CT = func_detail::CallableTraits<std::decay_t<F>>;
  using WC = func_detail::WithoutContext<typename CT::Args>;
  return func_detail::Build<std::decay_t<F>, typename CT::Ret, WC::kHasContext>(
      std::move(f), static_cast<typename WC::Args*>(nullptr));
}

}  // namespace zarn::tmpl
