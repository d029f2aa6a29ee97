#pragma once

// A dynamic value that mirrors Go's interface{} closely enough for YAML/JSON conversions and the
// template engine to behave as Go programs do: nil, bool, the integer kinds that Go's decoders
// produce (int, int64, uint64), float64, string, slices and maps (reference types, as in Go:
// copying a Value shares the list or map, so Sprig's `set` mutates what every holder sees), and
// typed objects offered by the host (chart metadata, .Files, ...).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zarn::value {

class Value;
class Object;

enum class Kind {
  kNil,
  kBool,
  kInt,      // Go int (64-bit)
  kInt64,    // Go int64
  kUint64,   // Go uint64
  kFloat64,  // Go float64
  kString,
  kList,    // Go slice; elem_type names its element type ("interface {}", "string", ...)
  kMap,     // Go map with string keys; sorted by key like Go's printers iterate
  kAnyMap,  // Go map[interface{}]interface{} (yaml.v2); keys of any scalar kind, insertion order
  kObject,  // a typed host object
};

struct ListData {
  std::string elem_type = "interface {}";
  std::vector<Value> items;
  // Set for a Go named slice type with methods (Helm's chartutil.VersionSet): an object that gives
  // the type's name and answers its methods through CallMethodOn with the list as receiver.
  // Slicing keeps it; other lists made from this one are plain slices, as Go's reflect-based
  // functions make them.
  std::shared_ptr<Object> methods;
  // A nil slice (Go's []T(nil), which Sprig's rest and initial of an empty list return): no
  // items, printed as [] but encoded as JSON null, and not deeply equal to an empty slice.
  bool nil = false;
};

struct MapData {
  std::string elem_type = "interface {}";
  std::map<std::string, Value> items;
};

struct AnyMapData {
  std::vector<std::pair<Value, Value>> items;
  // Returns the value of an equal key, or nullptr.
  const Value* Find(const Value& key) const;
  Value* Find(const Value& key);
  // Inserts or replaces.
  void Set(Value key, Value v);
};

using List = std::shared_ptr<ListData>;
using Map = std::shared_ptr<MapData>;
using AnyMap = std::shared_ptr<AnyMapData>;

class Value {
 public:
  Value() = default;  // nil
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(double f) : v_(f) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}
  Value(AnyMap m) : v_(std::move(m)) {}
  Value(std::shared_ptr<Object> o) : v_(std::move(o)) {}

  static Value Int(int64_t i) { return Value(IntTag{i}); }
  static Value Int64(int64_t i) { return Value(Int64Tag{i}); }
  static Value Uint64(uint64_t u) { return Value(u); }
  static Value Float64(double f) { return Value(f); }
  static Value NewList(std::vector<Value> items = {}, std::string elem_type = "interface {}");
  static Value NewMap(std::string elem_type = "interface {}");
  static Value NewAnyMap();

  Kind kind() const;
  bool IsNil() const { return kind() == Kind::kNil; }
  bool IsNumber() const;   // any integer kind or float
  bool IsInteger() const;  // int, int64 or uint64

  // Accessors: call only for the matching kind.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const;  // kInt or kInt64
  uint64_t AsUint64() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  const Map& AsMap() const { return std::get<Map>(v_); }
  const AnyMap& AsAnyMap() const { return std::get<AnyMap>(v_); }
  const std::shared_ptr<Object>& AsObject() const { return std::get<std::shared_ptr<Object>>(v_); }

  // Go's type name as reflect prints it: "int", "float64", "[]interface {}",
  // "map[string]interface {}", "map[interface {}]interface {}", "<nil>" for nil.
  std::string GoTypeName() const;

  // Deep structural equality of data (objects compare by identity). Numbers of different kinds
  // are different, as Go's == on interfaces.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct IntTag {
    int64_t v;
  };
  struct Int64Tag {
    int64_t v;
  };
  explicit Value(IntTag t) : v_(t) {}
  explicit Value(Int64Tag t) : v_(t) {}
  explicit Value(uint64_t u) : v_(u) {}

  std::variant<std::monostate, bool, IntTag, Int64Tag, uint64_t, double, std::string, List, Map,
               AnyMap, std::shared_ptr<Object>>
      v_;
};

// Whether v is a list of element type uint8 (Go's []byte), and its bytes (elements of any integer
// kind, cut to 8 bits; others 0).
bool IsByteList(const Value& v);
std::string ByteListBytes(const Value& v);

// A typed host object, such as a chart's metadata or Helm's .Files. Templates reach its fields
// with .Name and its methods with .Get "x".
class Object {
 public:
  virtual ~Object() = default;
  // Go's type name, e.g. "*chart.Metadata".
  virtual std::string TypeName() const = 0;
  // The value of an exported field, or nullopt-like false when there is none.
  virtual bool Field(const std::string& name, Value* out) const = 0;
  // True when the object has a method of that name; calls go through CallMethod.
  virtual bool HasMethod(const std::string& /*name*/) const { return false; }
  virtual Result<Value> CallMethod(const std::string& name, const std::vector<Value>& /*args*/) {
    return std::unexpected(Errorf("can't call method/function {:?} with 0 results", name));
  }
  // A method called on `receiver`: the object itself, or a list whose `methods` this object is.
  // The default ignores the receiver and calls CallMethod.
  virtual Result<Value> CallMethodOn(const Value& /*receiver*/, const std::string& name,
                                     const std::vector<Value>& args) {
    return CallMethod(name, args);
  }
  // Text of Go's %v for the object (fmt's struct form or its String method).
  virtual std::string Format() const = 0;
  // Text an action ({{ .X }}) prints for the object. text/template prints an addressable value
  // through its pointer, so a String method with a pointer receiver applies there, but not where
  // the value is handed to a function such as printf. Defaults to Format.
  virtual std::string FormatInAction() const { return Format(); }

  // A host object whose Go type is a map with string keys (Helm's engine.files) answers these, so
  // that range, len, index, truth and emptiness treat it as Go treats the map; its elements are
  // made only when asked for. MapElemType is null for every other object.
  virtual const std::string* MapElemType() const { return nullptr; }
  virtual size_t MapLen() const { return 0; }
  // The keys in sorted order.
  virtual std::vector<std::string> MapKeys() const { return {}; }
  // The element of a key, or nullopt when there is none.
  virtual std::optional<Value> MapIndex(const std::string& /*key*/) const { return std::nullopt; }
};

}  // namespace zarn::value
