/*
 * Implements a variant-backed value whose lists, maps and objects sit behind shared pointers.
 * kind() translates the variant's index, and naming, equality and the byte helpers branch on it
 * before they call a matching accessor. AnyMapData looks keys up through operator==, which in turn
 * uses Find to compare two such maps, so the two recurse into each other on nested data.
 */
#include "platform/value/value.h"

namespace zarn::value {

const Value* AnyMapData::Find(const Value& key) const {
  for (const auto& [k, v] : items) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value* AnyMapData::Find(const Value& key) {
  for (auto& [k, v] : items) {
    if (k == key) return &v;
  }
  return nullptr;
}

// An existing key keeps its place and its original key object; only the value changes. The scan is
// linear, so filling a map of n keys this way takes quadratic time.
void AnyMapData::Set(Value key, Value v) {
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return;
  }
  items.emplace_back(std::move(key), std::move(v));
}

Value Value::NewList(std::vector<Value> items, std::string elem_type) {
  auto l = std::make_shared<ListData>();
  l->items = std::move(items);
  l->elem_type = std::move(elem_type);
  return Value(std::move(l));
}

Value Value::NewMap(std::string elem_type) {
  auto m = std::make_shared<MapData>();
  m->elem_type = std::move(elem_type);
  return Value(std::move(m));
}

Value Value::NewAnyMap() { return Value(std::make_shared<AnyMapData>()); }

Kind Value::kind() const {
  // The case numbers follow the order of the alternatives in v_, so a change to the variant has to
  // be repeated here.
  switch (v_.index()) {
    case 0:
      return Kind::kNil;
    case 1:
      return Kind::kBool;
    case 2:
      return Kind::kInt;
    case 3:
      return Kind::kInt64;
    case 4:
      return Kind::kUint64;
    case 5:
      return Kind::kFloat64;
    case 6:
      return Kind::kString;
    case 7:
      // A null pointer counts as nil, so code that has seen kList may dereference AsList() without
      // a check. Maps and objects work the same way.
      return std::get<List>(v_) ? Kind::kList : Kind::kNil;
    case 8:
      return std::get<Map>(v_) ? Kind::kMap : Kind::kNil;
    case 9:
      return std::get<AnyMap>(v_) ? Kind::kAnyMap : Kind::kNil;
    default:
      return std::get<std::shared_ptr<Object>>(v_) ? Kind::kObject : Kind::kNil;
  }
}

bool Value::IsNumber() const {
  Kind k = kind();
  return k == Kind::kInt || k == Kind::kInt64 || k == Kind::kUint64 || k == Kind::kFloat64;
}

bool Value::IsInteger() const {
  Kind k = kind();
  return k == Kind::kInt || k == Kind::kInt64 || k == Kind::kUint64;
}

int64_t Value::AsInt() const {
  if (const IntTag* t = std::get_if<IntTag>(&v_)) return t->v;
  return std::get<Int64Tag>(v_).v;
}

std::string Value::GoTypeName() const {
  switch (kind()) {
    case Kind::kNil:
      return "<nil>";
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
      return AsList()->methods ? AsList()->methods->TypeName() : "[]" + AsList()->elem_type;
    case Kind::kMap:
      return "map[string]" + AsMap()->elem_type;
    case Kind::kAnyMap:
      return "map[interface {}]interface {}";
    case Kind::kObject:
      return AsObject()->TypeName();
  }
  return "";
}

bool operator==(const Value& a, const Value& b) {
  Kind k = a.kind();
  // An int 1 and an int64 1 therefore count as two separate map keys.
  if (k != b.kind()) return false;
  switch (k) {
    case Kind::kNil:
      return true;
    case Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Kind::kInt:
    case Kind::kInt64:
      return a.AsInt() == b.AsInt();
    case Kind::kUint64:
      return a.AsUint64() == b.AsUint64();
    case Kind::kFloat64:
      // NaN differs from itself, so Find cannot match a NaN key and Set appends another entry each
      // time.
      return a.AsFloat() == b.AsFloat();
    case Kind::kString:
      return a.AsString() == b.AsString();
    case Kind::kList: {
      const auto& x = a.AsList()->items;
      const auto& y = b.AsList()->items;
      // The pointer test skips the element walk for a shared list. It also makes a list holding
      // NaN equal to itself, though not to a copy of it.
      return a.AsList() == b.AsList() || x == y;
    }
    case Kind::kMap:
      return a.AsMap() == b.AsMap() || a.AsMap()->items == b.AsMap()->items;
    case Kind::kAnyMap: {
      const auto& x = a.AsAnyMap()->items;
      const auto& y = b.AsAnyMap()->items;
      // Insertion order does not matter: after the size check, each key of x is looked up in the
      // other map.
      if (x.size() != y.size()) return false;
      for (const auto& [key, v] : x) {
        const Value* other = b.AsAnyMap()->Find(key);
        if (!other || !(*other == v)) return false;
      }
      return true;
    }
    case Kind::kObject:
      return a.AsObject() == b.AsObject();
  }
  return false;
}

bool IsByteList(const Value& v) {
  return v.kind() == Kind::kList && v.AsList() && v.AsList()->elem_type == "uint8";
}

std::string ByteListBytes(const Value& v) {
  std::string out;
  out.reserve(v.AsList()->items.size());
  for (const Value& b : v.AsList()->items) {
    uint64_t u = 0;
    if (b.kind() == Kind::kUint64) {
      u = b.AsUint64();
    } else if (b.IsInteger()) {
      // A negative number wraps and keeps its low byte: -1 gives 0xFF, and 300 gives 44.
      u = static_cast<uint64_t>(b.AsInt());
    }
    out.push_back(static_cast<char>(u));
  }
  return out;
}

}  // namespace zarn::value
