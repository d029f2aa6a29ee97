// The built-in functions of the template language, with Go's semantics and error texts.

#include <fmt/format.h>

#include "platform/golang/unicode.h"
#include "platform/golang/url_escape.h"
#include "platform/golang/utf8.h"

#include "platform/tmpl/exec_internal.h"
#include "platform/tmpl/printer.h"
#include "platform/tmpl/template.h"

namespace zarn::tmpl {
namespace {

using value::Kind;

// Implements the functions a template can call without registering them, together with the truth
// test and the escapers. Builtins() maps each name to its parameter types, a variadic flag and a
// function that takes the evaluated arguments as a vector of RV and returns one RV. The executor
// checks argument count and types against that entry before the call, so the functions read the
// arguments the entry guarantees without checking again. A function that rejects its input throws
// BuiltinError through Fail, and the executor's EvalCall adds the function name and the template
// position. The comparison functions share EqualPair and Less.
[[noreturn]] void Fail(std::string text) { throw BuiltinError{std::move(text)}; }

// The type name after Go's indirect, which also follows pointers: objects whose type is a pointer
// (*pkg.T) name the struct type.
std::string DerefTypeName(const RV& v) {
  std::string t = v.TypeName();
  if (v.valid() && v.v.kind() == Kind::kObject && t.starts_with("*")) t.erase(0, 1);
  return t;
}

// Go's indirect: through interfaces; reports a nil interface.
std::pair<RV, bool> IndirectNil(const RV& v) {
  if (v.iface()) {
    if (v.v.IsNil()) return {v, true};
    return {RV::Concrete(v.v), false};
  }
  return {v, false};
}

bool IsIntKind(const Value& v) { return v.kind() == Kind::kInt || v.kind() == Kind::kInt64; }

// Go's indexArg: an integer index checked against cap.
int64_t IndexArg(const RV& index, int64_t cap) {
  // Left uninitialised because Fail does not return: each path that reaches the range check has
  // set x.
  int64_t x;
  if (!index.valid()) Fail("cannot index slice/array with nil");
  if (index.iface()) Fail("cannot index slice/array with type interface {}");
  if (IsIntKind(index.v)) {
    x = index.v.AsInt();
  } else if (index.v.kind() == Kind::kUint64) {
    // A uint64 above the int64 maximum turns negative here, so the check below reports it as out
    // of range.
    x = static_cast<int64_t>(index.v.AsUint64());
  } else {
    Fail(fmt::format("cannot index slice/array with type {}", index.TypeName()));
  }
  // x equal to cap passes, because Slice accepts the length as a bound. Index must reject that
  // value itself: for a three-item list, 3 gets past this check and fails in Index, while 4 fails
  // here.
  if (x < 0 || x > cap) Fail(fmt::format("index out of range: {}", x));
  return x;
}

// Applies the indexes from left to right, each to the result of the one before: index x 1 "a"
// takes element 1 of x and then key "a" of that element. With no indexes the item itself is
// returned.
RV Index(std::vector<RV>& args) {
  RV item = args[0].Indirect();
  if (!item.valid()) Fail("index of untyped nil");
  for (size_t i = 1; i < args.size(); ++i) {
    RV index = args[i].Indirect();
    auto [it, is_nil] = IndirectNil(item);
    if (is_nil) Fail("index of nil pointer");
    item = it;
    // v, and the l, s or m taken from it below, refer into item. Assigning item ends their use, so
    // each case has to build the new RV completely first and read nothing through v afterwards.
    const Value& v = item.v;
    switch (v.kind()) {
      case Kind::kList: {
        const auto& l = *v.AsList();
        int64_t x = IndexArg(index, static_cast<int64_t>(l.items.size()));
        if (x >= static_cast<int64_t>(l.items.size())) Fail("reflect: slice index out of range");
        item = RV::InSlot(l.items[x], l.elem_type);
        break;
      }
      case Kind::kString: {
        const std::string& s = v.AsString();
        int64_t x = IndexArg(index, static_cast<int64_t>(s.size()));
        if (x >= static_cast<int64_t>(s.size())) Fail("reflect: string index out of range");
        // Indexing a string yields the byte as an int, not a character: index "abc" 1 gives 98.
        item = RV::Concrete(Value::Int(static_cast<unsigned char>(s[x])));
        break;
      }
      case Kind::kMap: {
        const auto& m = *v.AsMap();
        if (!index.valid()) Fail("value is nil; should be of type string");
        if (index.v.kind() != Kind::kString) {
          Fail(fmt::format("value has type {}; should be string", index.TypeName()));
        }
        auto found = m.items.find(index.v.AsString());
        // A missing key is not an error here, whatever the missing-key option says; the result is
        // the zero value of the element type.
        item = found != m.items.end() ? RV::InSlot(found->second, m.elem_type)
                                      : ZeroOfType(m.elem_type);
        break;
      }
      case Kind::kAnyMap: {
        const Value* found = v.AsAnyMap()->Find(index.valid() ? index.v : Value());
        item = found ? RV::Iface(*found) : RV::Iface(Value());
        break;
      }
      case Kind::kObject:
        // Only objects that report a map element type can be indexed. Other objects fall through
        // to the error in the default case.
        if (const std::string* elem = v.AsObject()->MapElemType()) {
          if (!index.valid()) Fail("value is nil; should be of type string");
          if (index.v.kind() != Kind::kString) {
            Fail(fmt::format("value has type {}; should be string", index.TypeName()));
          }
          std::optional<Value> found = v.AsObject()->MapIndex(index.v.AsString());
          item = found ? RV::InSlot(std::move(*found), *elem) : ZeroOfType(*elem);
          break;
        }
        [[fallthrough]];
      default:
        Fail(fmt::format("can't index item of type {}", DerefTypeName(item)));
    }
  }
  return item;
}

// Returns a copy of a range of a list or string. Missing bounds default to the start and the
// length, so slice "abcd" 1 gives "bcd" and slice "abcd" 1 3 gives "bc". String bounds count
// bytes.
RV Slice(std::vector<RV>& args) {
  RV item = args[0].Indirect();
  if (!item.valid()) Fail("slice of untyped nil");
  size_t n = args.size() - 1;
  if (n > 3) Fail(fmt::format("too many slice indexes: {}", n));
  int64_t cap;
  if (item.v.kind() == Kind::kString) {
    if (n == 3) Fail("cannot 3-index slice a string");
    cap = static_cast<int64_t>(item.v.AsString().size());
  } else if (item.v.kind() == Kind::kList) {
    // The capacity is taken to be the list's size, so no bound can reach past its last item.
    cap = static_cast<int64_t>(item.v.AsList()->items.size());
  } else {
    Fail(fmt::format("can't slice item of type {}", item.TypeName()));
  }
  int64_t idx[3] = {0, cap, cap};
  for (size_t i = 0; i < n; ++i) idx[i] = IndexArg(args[i + 1], cap);
  if (idx[0] > idx[1]) Fail(fmt::format("invalid slice index: {} > {}", idx[0], idx[1]));
  // The third index is checked for range and order but has no effect on the result, which is built
  // from the first two.
  if (n == 3 && idx[1] > idx[2]) {
    Fail(fmt::format("invalid slice index: {} > {}", idx[1], idx[2]));
  }
  if (item.v.kind() == Kind::kString) {
    return RV::Concrete(Value(item.v.AsString().substr(idx[0], idx[1] - idx[0])));
  }
  const auto& l = *item.v.AsList();
  std::vector<Value> out(l.items.begin() + idx[0], l.items.begin() + idx[1]);
  Value sliced = Value::NewList(std::move(out), l.elem_type);
  sliced.AsList()->methods = l.methods;  // a slice of a named slice type keeps its type
  return RV::Concrete(std::move(sliced));
}

// Counts list items, map entries or string bytes; a two-byte UTF-8 character therefore adds 2.
RV Len(std::vector<RV>& args) {
  auto [item, is_nil] = IndirectNil(args[0]);
  if (is_nil) Fail("len of nil pointer");
  if (!item.valid()) Fail("reflect: call of reflect.Value.Type on zero Value");
  const Value& v = item.v;
  switch (v.kind()) {
    case Kind::kList:
      return RV::Concrete(Value::Int(static_cast<int64_t>(v.AsList()->items.size())));
    case Kind::kMap:
      return RV::Concrete(Value::Int(static_cast<int64_t>(v.AsMap()->items.size())));
    case Kind::kAnyMap:
      return RV::Concrete(Value::Int(static_cast<int64_t>(v.AsAnyMap()->items.size())));
    case Kind::kString:
      return RV::Concrete(Value::Int(static_cast<int64_t>(v.AsString().size())));
    case Kind::kObject:
      if (v.AsObject()->MapElemType() != nullptr) {
        return RV::Concrete(Value::Int(static_cast<int64_t>(v.AsObject()->MapLen())));
      }
      [[fallthrough]];
    default:
      Fail(fmt::format("len of type {}", DerefTypeName(item)));
  }
}

RV Not(std::vector<RV>& args) { return RV::Concrete(Value(!Truth(args[0].Indirect()))); }

// Table entry for "and" and "or". EvalCall handles both before it would call a built-in, since
// they must be able to stop before evaluating all their arguments.
RV Unreachable(std::vector<RV>&) { Fail("unreachable"); }

// Hands the function value and the remaining arguments to the State that is running on this
// thread, which checks them against the function's own signature.
RV Call(std::vector<RV>& args) {
  RV fn = args[0].Indirect();
  std::vector<RV> rest(args.begin() + 1, args.end());
  return CallFuncValue(fn, rest);
}

std::vector<Value> Values(const std::vector<RV>& args, size_t from) {
  std::vector<Value> out;
  out.reserve(args.size() - from);
  for (size_t i = from; i < args.size(); ++i) out.push_back(args[i].v);
  return out;
}

RV Print(std::vector<RV>& args) { return RV::Concrete(Value(Sprint(Values(args, 0)))); }
RV Println(std::vector<RV>& args) { return RV::Concrete(Value(Sprintln(Values(args, 0)))); }
RV Printf(std::vector<RV>& args) {
  // args[0] exists and is a string because the table declares a fixed string parameter before the
  // variadic ones.
  return RV::Concrete(Value(Sprintf(args[0].v.AsString(), Values(args, 1))));
}

// The argument text of html, js and urlquery (Go's evalArgs).
std::string EvalArgs(const std::vector<RV>& args) {
  // A single string is used directly and skips Sprint. Other arguments are formatted together,
  // with nil replaced by "<no value>"; html then escapes that text to "&lt;no value&gt;".
  if (args.size() == 1 && args[0].v.kind() == Kind::kString) return args[0].v.AsString();
  std::vector<Value> vals;
  for (const RV& a : args) vals.push_back(a.v.IsNil() ? Value("<no value>") : a.v);
  return Sprint(vals);
}

RV Html(std::vector<RV>& args) { return RV::Concrete(Value(HTMLEscapeString(EvalArgs(args)))); }
RV Js(std::vector<RV>& args) { return RV::Concrete(Value(JSEscapeString(EvalArgs(args)))); }
RV UrlQuery(std::vector<RV>& args) { return RV::Concrete(Value(URLQueryEscape(EvalArgs(args)))); }

enum class BasicKind { kInvalid, kBool, kComplex, kInt, kFloat, kString, kUint };

// Groups values into the classes that the comparisons work on, so int and int64 compare freely.
// Lists, maps, objects and nil all become kInvalid, which Less rejects and EqualPair treats
// separately.
BasicKind KindOf(const RV& v) {
  if (!v.valid()) return BasicKind::kInvalid;
  switch (v.v.kind()) {
    case Kind::kBool:
      return BasicKind::kBool;
    case Kind::kInt:
    case Kind::kInt64:
      return BasicKind::kInt;
    case Kind::kUint64:
      return BasicKind::kUint;
    case Kind::kFloat64:
      return BasicKind::kFloat;
    case Kind::kString:
      return BasicKind::kString;
    default:
      return BasicKind::kInvalid;
  }
}

constexpr const char* kBadComparisonType = "invalid type for comparison";
constexpr const char* kBadComparison = "incompatible types for comparison";

// Lists, maps, map-like objects and function values cannot be compared with each other by eq or
// ne, although EqualPair lets them be compared with nil.
bool Comparable(const Value& v) {
  switch (v.kind()) {
    case Kind::kList:
    case Kind::kMap:
    case Kind::kAnyMap:
      return false;
    case Kind::kObject:
      return dynamic_cast<const FuncValue*>(v.AsObject().get()) == nullptr &&
             v.AsObject()->MapElemType() == nullptr;
    default:
      return true;
  }
}

// reflect kinds for canCompare: lists, maps and objects each have their own.
int ReflectKind(const RV& v) {
  if (!v.valid()) return 0;
  // The added 1 keeps 0 free for an invalid value, even for the kind whose enumerator is 0.
  return static_cast<int>(v.v.kind()) + 1;
}

bool EqualPair(const RV& a1, const RV& a) {
  BasicKind k1 = KindOf(a1), k2 = KindOf(a);
  if (k1 != k2) {
    if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
      // The sign test must come before the cast: -1 cast to uint64 is 18446744073709551615 and
      // would equal that unsigned value.
      return a1.v.AsInt() >= 0 && static_cast<uint64_t>(a1.v.AsInt()) == a.v.AsUint64();
    }
    if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
      return a.v.AsInt() >= 0 && a1.v.AsUint64() == static_cast<uint64_t>(a.v.AsInt());
    }
    // Two valid values of different classes are an error, such as eq 1 "1". If either side is an
    // invalid value, the answer is just false.
    if (a1.valid() && a.valid()) Fail(kBadComparison);
    return false;
  }
  switch (k1) {
    case BasicKind::kBool:
      return a1.v.AsBool() == a.v.AsBool();
    case BasicKind::kFloat:
      return a1.v.AsFloat() == a.v.AsFloat();
    case BasicKind::kInt:
      return a1.v.AsInt() == a.v.AsInt();
    case BasicKind::kString:
      return a1.v.AsString() == a.v.AsString();
    case BasicKind::kUint:
      return a1.v.AsUint64() == a.v.AsUint64();
    default:
      break;
  }
  int r1 = ReflectKind(a1), r2 = ReflectKind(a);
  if (r1 != r2 && r1 != 0 && r2 != 0) {
    std::vector<Value> xs = {a1.v, Value(a1.TypeName()), Value(a.TypeName()), a.v};
    Fail(Sprintf("non-comparable types %s: %v, %s: %v", xs));
  }
  // Nil is settled before the comparability check, so eq with a list and nil gives false instead
  // of an error; two nils are equal.
  bool nil1 = !a1.valid() || a1.v.IsNil();
  bool nil2 = !a.valid() || a.v.IsNil();
  if (nil1 || nil2) return nil1 == nil2;
  if (!Comparable(a.v)) {
    std::vector<Value> xs = {a.v, Value(a.TypeName())};
    Fail(Sprintf("non-comparable type %s: %v", xs));
  }
  // Both sides are objects by now, and they are compared by identity: two separate objects with
  // the same contents are not equal.
  return a1.v.AsObject() == a.v.AsObject();
}

RV Eq(std::vector<RV>& args) {
  RV a1 = args[0].Indirect();
  // The table's variadic entry guarantees one argument only, so the second has to be checked here.
  if (args.size() < 2) Fail("missing argument for comparison");
  for (size_t i = 1; i < args.size(); ++i) {
    // Compares the first argument with each later one and stops at the first match. In eq 1 1 "x"
    // the string is never compared, so it causes no error.
    if (EqualPair(a1, args[i].Indirect())) return RV::Concrete(Value(true));
  }
  return RV::Concrete(Value(false));
}

RV Ne(std::vector<RV>& args) {
  return RV::Concrete(Value(!EqualPair(args[0].Indirect(), args[1].Indirect())));
}

// Orders two values of the same class, or a signed with an unsigned integer. Integers and floats
// do not mix: lt 1 1.5 fails with the incompatible-types text.
bool Less(const RV& x, const RV& y) {
  RV a1 = x.Indirect(), a2 = y.Indirect();
  BasicKind k1 = KindOf(a1);
  if (k1 == BasicKind::kInvalid) Fail(kBadComparisonType);
  BasicKind k2 = KindOf(a2);
  if (k2 == BasicKind::kInvalid) Fail(kBadComparisonType);
  if (k1 != k2) {
    if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
      // A negative signed value is below every unsigned one. Testing that first keeps the cast
      // from turning it into a huge number.
      return a1.v.AsInt() < 0 || static_cast<uint64_t>(a1.v.AsInt()) < a2.v.AsUint64();
    }
    if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
      return a2.v.AsInt() >= 0 && a1.v.AsUint64() < static_cast<uint64_t>(a2.v.AsInt());
    }
    Fail(kBadComparison);
  }
  switch (k1) {
    case BasicKind::kBool:
    case BasicKind::kComplex:
      Fail(kBadComparisonType);
    case BasicKind::kFloat:
      return a1.v.AsFloat() < a2.v.AsFloat();
    case BasicKind::kInt:
      return a1.v.AsInt() < a2.v.AsInt();
    case BasicKind::kString:
      return a1.v.AsString() < a2.v.AsString();
    case BasicKind::kUint:
      return a1.v.AsUint64() < a2.v.AsUint64();
    default:
      Fail(kBadComparisonType);
  }
}

bool LessEq(const RV& x, const RV& y) {
  return Less(x, y) || EqualPair(x.Indirect(), y.Indirect());
}

RV Lt(std::vector<RV>& a) { return RV::Concrete(Value(Less(a[0], a[1]))); }
RV Le(std::vector<RV>& a) { return RV::Concrete(Value(LessEq(a[0], a[1]))); }
// gt and ge are negations of LessEq and Less. With a NaN operand Less and EqualPair are both
// false, so gt and ge both give true.
RV Gt(std::vector<RV>& a) { return RV::Concrete(Value(!LessEq(a[0], a[1]))); }
RV Ge(std::vector<RV>& a) { return RV::Concrete(Value(!Less(a[0], a[1]))); }

}  // namespace

// Decides if, with, not, and, or. Zero numbers, empty strings, empty lists and empty maps are
// false; the text "false" is true because it is not empty.
bool Truth(const RV& rv) {
  if (!rv.valid()) return false;
  const Value& v = rv.v;
  switch (v.kind()) {
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return v.AsBool();
    case Kind::kInt:
    case Kind::kInt64:
      return v.AsInt() != 0;
    case Kind::kUint64:
      return v.AsUint64() != 0;
    case Kind::kFloat64:
      return v.AsFloat() != 0;
    case Kind::kString:
      return !v.AsString().empty();
    case Kind::kList:
      return !v.AsList()->items.empty();
    case Kind::kMap:
      return !v.AsMap()->items.empty();
    case Kind::kAnyMap:
      return !v.AsAnyMap()->items.empty();
    case Kind::kObject:
      // An object is true unless it is map-like and has no entries.
      return v.AsObject()->MapElemType() == nullptr || v.AsObject()->MapLen() != 0;
  }
  return false;
}

bool IsTrue(const Value& v) { return Truth(RV::Concrete(v)); }

const std::map<std::string, Builtin, std::less<>>& Builtins() {
  // Built on first use and deliberately kept on the heap without being freed, so pointers to its
  // entries stay valid for the life of the process.
  static const auto* kBuiltins = [] {
    using P = std::optional<GoType>;
    // An empty type makes the executor pass the argument as it stands, including an invalid value.
    // For variadic entries the last type describes the repeated part, so {r, r} with true requires
    // one argument, not two.
    const P r = std::nullopt;  // reflect.Value
    const P any = GoType::Interface();
    const P str = GoType::String();
    auto* m = new std::map<std::string, Builtin, std::less<>>{
        {"and", {{r, r}, true, Unreachable}},
        {"or", {{r, r}, true, Unreachable}},
        {"call", {{r, r}, true, Call}},
        {"html", {{any}, true, Html}},
        {"index", {{r, r}, true, Index}},
        {"slice", {{r, r}, true, Slice}},
        {"js", {{any}, true, Js}},
        {"len", {{r}, false, Len}},
        {"not", {{r}, false, Not}},
        {"print", {{any}, true, Print}},
        {"printf", {{str, any}, true, Printf}},
        {"println", {{any}, true, Println}},
        {"urlquery", {{any}, true, UrlQuery}},
        {"eq", {{r, r}, true, Eq}},
        {"ge", {{r, r}, false, Ge}},
        {"gt", {{r, r}, false, Gt}},
        {"le", {{r, r}, false, Le}},
        {"lt", {{r, r}, false, Lt}},
        {"ne", {{r, r}, false, Ne}},
    };
    return m;
  }();
  return *kBuiltins;
}

std::string HTMLEscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Working byte by byte leaves UTF-8 intact, since the bytes of multi-byte characters are all
  // 0x80 or above and match no case. Existing entities are escaped again: "&amp;" becomes
  // "&amp;amp;".
  for (char c : s) {
    switch (c) {
      case '\0':
        out += "\uFFFD";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string JSEscapeString(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          // This continue, like the others in the switch, moves on to the next byte of the loop
          // and so skips the generic output below.
          continue;
        case '\'':
          out += "\\'";
          continue;
        case '"':
          out += "\\\"";
          continue;
        case '<':
          out += "\\u003C";
          continue;
        case '>':
          out += "\\u003E";
          continue;
        case '&':
          out += "\\u0026";
          continue;
        case '=':
          out += "\\u003D";
          continue;
        default:
          break;
      }
      if (c < ' ') {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    auto [r, w] = golang::DecodeRune(s.substr(i));
    if (golang::IsPrint(r)) {
      out.append(s.substr(i, w));
    } else {
      out += fmt::format("\\u{:04X}", static_cast<uint32_t>(r));
    }
    // The loop adds one more, so a three-byte character advances i by 2 here and by 1 there.
    i += w - 1;
  }
  return out;
}

std::string URLQueryEscape(std::string_view s) {
  return golang::URLEscape(s, golang::URLEncoding::kQueryComponent);
}

}  // namespace zarn::tmpl
