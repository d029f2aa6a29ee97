/*
 * Converts, tests, names and compares template values by the rules of Go's reflect package and the
 * cast library, and builds errors worded like Go's runtime panics. The conversions do not report
 * failure: what cannot be converted becomes 0. The functions keep no state between calls; only a
 * deep comparison carries a record of visited pairs, and that lasts for one call.
 */
#include "platform/tmpl/funcs/go_reflect.h"

#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "platform/golang/strconv.h"
#include "platform/golang/strconv_float.h"
#include "platform/tmpl/printer.h"

namespace zarn::tmpl::funcs {
namespace {

using value::Kind;

// cast's trimZeroDecimal: "12.000" -> "12"; anything else unchanged.
std::string_view TrimZeroDecimal(std::string_view s) {
  // Scans from the end and cuts only at a point followed by nothing but zeros, at least one.
  // "1.50" stops at the 5, "100" at the 1, and "12." has no zero behind the point, so all three
  // stay as they are.
  bool found_zero = false;
  for (size_t i = s.size(); i > 0; --i) {
    switch (s[i - 1]) {
      case '.':
        if (found_zero) return s.substr(0, i - 1);
        break;
      case '0':
        found_zero = true;
        break;
      default:
        return s;
    }
  }
  return s;
}

}  // namespace

// Converting an out-of-range double is undefined in C++, so the range is tested first. -2^63
// itself fits and is let through, while 2^63 is already one too large. In range, the fraction is
// cut toward zero: -2.7 gives -2.
int64_t GoFloatToInt64(double f) {
  // CVTTSD2SI answers the "integer indefinite" value for NaN and out-of-range inputs.
  if (std::isnan(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(f);
}

int64_t CastToInt64(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
    case Kind::kInt64:
      return v.AsInt();
    case Kind::kUint64:
      // Values above the int64 maximum wrap around: 18446744073709551615 becomes -1.
      return static_cast<int64_t>(v.AsUint64());
    case Kind::kFloat64:
      return GoFloatToInt64(v.AsFloat());
    case Kind::kBool:
      return v.AsBool() ? 1 : 0;
    case Kind::kString: {
      // Base 0 lets a prefix choose the base, so "0x1F" gives 31. Trimming lets "12.000" pass as
      // 12, while "12.5" keeps its point, fails to parse and gives 0.
      auto r = golang::ParseInt(TrimZeroDecimal(v.AsString()), 0, 0);
      return r ? *r : 0;
    }
    default:
      return 0;
  }
}

double CastToFloat64(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
    case Kind::kInt64:
      return static_cast<double>(v.AsInt());
    case Kind::kUint64:
      return static_cast<double>(v.AsUint64());
    case Kind::kFloat64:
      return v.AsFloat();
    case Kind::kBool:
      return v.AsBool() ? 1 : 0;
    case Kind::kString: {
      // No trimming is needed here, since a float parser takes the fraction itself.
      auto r = golang::ParseFloat(v.AsString());
      return r ? *r : 0;
    }
    default:
      return 0;
  }
}

std::string Strval(const Value& v) {
  if (v.kind() == Kind::kString) return v.AsString();
  // A byte list is taken as the text its bytes spell; without this test it would be printed as a
  // list of numbers.
  if (value::IsByteList(v)) return value::ByteListBytes(v);
  return FormatValue(v);
}

bool Empty(const Value& v) {
  switch (v.kind()) {
    case Kind::kNil:
      return true;
    case Kind::kBool:
      return !v.AsBool();
    case Kind::kInt:
    case Kind::kInt64:
      return v.AsInt() == 0;
    case Kind::kUint64:
      return v.AsUint64() == 0;
    case Kind::kFloat64:
      return v.AsFloat() == 0;
    case Kind::kString:
      return v.AsString().empty();
    case Kind::kList:
      return !v.AsList() || v.AsList()->items.empty();
    case Kind::kMap:
      return !v.AsMap() || v.AsMap()->items.empty();
    case Kind::kAnyMap:
      return !v.AsAnyMap() || v.AsAnyMap()->items.empty();
    case Kind::kObject:
      // Only an object that acts as a map can be empty, namely when it has no entries; any other
      // host object counts as set.
      return v.AsObject()->MapElemType() != nullptr && v.AsObject()->MapLen() == 0;
  }
  return false;
}

namespace {

// reflect.DeepEqual's walk: pairs of maps or lists already being compared are taken as equal,
// which ends the comparison of cyclic structures as Go's does.
class DeepEqualWalk {
 public:
  // Kinds must match before contents are looked at, so an int 1 and an int64 1 differ. Any false
  // result goes straight up and ends the walk.
  bool Equal(const Value& a, const Value& b, int depth) {
    Kind k = a.kind();
    if (k != b.kind()) return false;
    if (depth > kMaxDepth) return false;
    switch (k) {
      case Kind::kList: {
        const auto& x = a.AsList();
        const auto& y = b.AsList();
        // The same list is equal to itself without looking at its items.
        if (x == y) return true;
        if (!x || !y || x->elem_type != y->elem_type || x->items.size() != y->items.size() ||
            x->nil != y->nil) {
          return false;
        }
        // The pair is recorded before its items are compared, so a cycle that leads back to it
        // stops here. Taking a repeated pair as equal is sound because a difference found earlier
        // would already have ended the walk.
        if (!seen_.insert({x.get(), y.get()}).second) return true;
        for (size_t i = 0; i < x->items.size(); ++i) {
          if (!Equal(x->items[i], y->items[i], depth + 1)) return false;
        }
        return true;
      }
      case Kind::kMap: {
        const auto& x = a.AsMap();
        const auto& y = b.AsMap();
        if (x == y) return true;
        if (!x || !y || x->elem_type != y->elem_type || x->items.size() != y->items.size()) {
          return false;
        }
        if (!seen_.insert({x.get(), y.get()}).second) return true;
        // Both maps are walked in step, which needs the same key order in both. The sizes were
        // compared above, so the second iterator cannot run past the end.
        auto it = y->items.begin();
        for (const auto& [key, val] : x->items) {
          if (it->first != key || !Equal(val, it->second, depth + 1)) return false;
          ++it;
        }
        return true;
      }
      case Kind::kAnyMap: {
        const auto& x = a.AsAnyMap();
        const auto& y = b.AsAnyMap();
        if (x == y) return true;
        if (x->items.size() != y->items.size()) return false;
        if (!seen_.insert({x.get(), y.get()}).second) return true;
        for (const auto& [key, val] : x->items) {
          // Looked up by key, so the order of entries does not matter.
          const Value* other = y->Find(key);
          if (!other || !Equal(val, *other, depth + 1)) return false;
        }
        return true;
      }
      case Kind::kObject:
        // Two distinct host objects are equal when their type names and their printed forms agree.
        return a.AsObject() == b.AsObject() ||
               (a.AsObject()->TypeName() == b.AsObject()->TypeName() &&
                a.AsObject()->Format() == b.AsObject()->Format());
      default:
        return a == b;
    }
  }

 private:
  static constexpr int kMaxDepth = 2000;
  // Untyped addresses, so that lists and both sorts of map share one set. The pair is ordered: (x,
  // y) and (y, x) are separate entries.
  std::set<std::pair<const void*, const void*>> seen_;
};

}  // namespace

// Each call starts with an empty record, since an address noted in an earlier comparison may hold
// other data by now.
bool DeepEqual(const Value& a, const Value& b) { return DeepEqualWalk().Equal(a, b, 0); }

std::string KindName(const Value& v) {
  switch (v.kind()) {
    case Kind::kNil:
      return "invalid";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kInt64:
      return "int64";
    case Kind::kUint64:
      return "uint64";
    case Kind::kFloat64:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "slice";
    case Kind::kMap:
    case Kind::kAnyMap:
      return "map";
    case Kind::kObject: {
      std::string t = v.AsObject()->TypeName();
      // The name prefixes are tested before the map test, so a pointer type that acts as a map is
      // still "ptr".
      if (t.starts_with("*")) return "ptr";
      if (t.starts_with("func(")) return "func";
      if (v.AsObject()->MapElemType() != nullptr) return "map";
      return "struct";
    }
  }
  return "invalid";
}

Error NilDereference() {
  return PlainError("runtime error: invalid memory address or nil pointer dereference");
}

Error InterfaceConversion(const Value& v, std::string_view want) {
  // A nil value holds no type to name, so Go's message says nil in that place.
  std::string have = v.IsNil() ? "nil" : v.GoTypeName();
  return PlainError("interface conversion: interface {} is " + have + ", not " + std::string(want));
}

Error SliceBounds(std::string_view detail) {
  return PlainError("runtime error: slice bounds out of range " + std::string(detail));
}

Value MakeList(std::vector<Value> items, std::string elem) {
  return Value::NewList(std::move(items), std::move(elem));
}

Value StringList(const std::vector<std::string>& items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(s);
  // The element type matters beyond printing: DeepEqual treats lists with different element types
  // as unequal, even when both are empty.
  return Value::NewList(std::move(out), "string");
}

}  // namespace zarn::tmpl::funcs
