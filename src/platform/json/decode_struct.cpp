/*
 * Walks a parsed JSON value along a table of fields and writes what it finds through the target
 * pointers held in the fields' closures. DecodeJSON parses text first and then joins DecodeStruct,
 * which looks up the field for each key, extends the place by the field's name and calls its
 * decoder; nested structs come back into DecodeStruct the same way. A fresh At carries the place
 * down, so a decoder deep in the tree can word its type error without knowing its parents.
 */
#include "platform/json/decode_struct.h"

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "platform/golang/strings.h"
#include "platform/json/writer.h"

namespace zarn::json {
namespace {

using value::Kind;
using value::Value;

// The name reflect gives a struct type: its Go type without the package; none when anonymous.
std::string_view StructName(std::string_view go_type) {
  // Checked first because the field types inside an anonymous struct may hold dots themselves, and
  // the part after the last one would pass for a name.
  if (go_type.starts_with("struct {")) return "";
  size_t dot = go_type.rfind('.');
  return dot == std::string_view::npos ? go_type : go_type.substr(dot + 1);
}

const Field* FindField(const std::vector<Field>& fields, std::string_view key, KeyMatch match) {
  // The exact pass runs over the whole table before any folding, so with fields "Name" and "name"
  // the key "name" reaches the second one.
  for (const Field& f : fields) {
    if (f.name == key) return &f;
  }
  if (match == KeyMatch::kExact) return nullptr;
  for (const Field& f : fields) {
    if (golang::EqualFoldASCII(f.name, key)) return &f;
  }
  return nullptr;
}

// "number <value>" for a number that does not fit an integer field.
std::string NumberText(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
    case Kind::kInt64:
      return "number " + std::to_string(v.AsInt());
    case Kind::kUint64:
      return "number " + std::to_string(v.AsUint64());
    default: {
      // FormatNumber fails for NaN and infinities, which leaves the bare word "number".
      auto text = FormatNumber(v.AsFloat());
      return text ? "number " + *text : "number";
    }
  }
}

// The whole number v holds, when T can hold it.
template <class T>
std::optional<T> WholeNumber(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
    case Kind::kInt64: {
      int64_t i = v.AsInt();
      // A negative value would wrap round to a huge one in an unsigned target.
      if (std::is_unsigned_v<T> && i < 0) return std::nullopt;
      return static_cast<T>(i);
    }
    case Kind::kUint64: {
      uint64_t u = v.AsUint64();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
      return static_cast<T>(u);
    }
    default: {
      // The ends of the range are powers of two, exact in float64; inside it the cast is defined.
      constexpr double kMin = std::is_unsigned_v<T> ? 0.0 : -9223372036854775808.0;
      constexpr double kEnd =
          std::is_unsigned_v<T> ? 18446744073709551616.0 : 9223372036854775808.0;
      double f = v.AsFloat();
      // Written as a negated range test so that NaN, which fails both comparisons, is refused as
      // well. For int64_t, 3.0 gives 3, while 3.5 and 9223372036854775808.0 give nothing; the
      // range must hold before the cast, or the cast is undefined.
      if (!(f >= kMin && f < kEnd) || f != std::trunc(f)) return std::nullopt;
      return static_cast<T>(f);
    }
  }
}

template <class T>
Field::Decoder IntegerDecoder(T* out, std::string go_type) {
  return [out, go_type = std::move(go_type)](const Value& v, const At& at) -> Result<void> {
    if (v.IsNil()) return {};
    if (!v.IsNumber()) return std::unexpected(at.TypeError(v, go_type));
    std::optional<T> n = WholeNumber<T>(v);
    // The kind was right, so the error names the number itself, as in "number 1.5", and *out keeps
    // its old value.
    if (!n) return std::unexpected(at.TypeErrorOf(NumberText(v), go_type));
    *out = *n;
    return {};
  };
}

}  // namespace

std::string Place::Field() const { return path.empty() ? "" : struct_name + "." + path; }

Place Place::Member(std::string_view go_type, std::string_view name) const {
  // The struct name is replaced at each level while the path grows: "server" in a v1.Cluster
  // standing at "clusters" becomes struct "Cluster" with path "clusters.server".
  return {std::string(StructName(go_type)),
          path.empty() ? std::string(name) : path + "." + std::string(name)};
}

Place Place::Named(std::string_view field) {
  size_t dot = field.find('.');
  if (dot == std::string_view::npos) return {std::string(field), ""};
  // Split at the first dot, so "Cluster.a.b" gives struct "Cluster" and path "a.b".
  return {std::string(field.substr(0, dot)), std::string(field.substr(dot + 1))};
}

Error At::TypeError(const value::Value& v, std::string_view go_type) const {
  return TypeErrorOf(TypeName(v), go_type);
}

Error At::TypeErrorOf(std::string_view what, std::string_view go_type) const {
  Error err = UnmarshalTypeError(what, place.Field(), go_type);
  if (options.type_error_prefix.empty()) return err;
  return PlainError(std::string(options.type_error_prefix) + err.Text(), err);
}

Result<void> DecodeStruct(const value::Value& v, const StructType& type, const At& at) {
  if (v.IsNil()) return {};
  if (v.kind() != Kind::kMap) return std::unexpected(at.TypeError(v, type.go_type));
  const value::MapData& object = *v.AsMap();
  auto visit = [&](const std::string& key, const Value& item) -> Result<void> {
    const Field* f = FindField(type.fields, key, at.options.keys);
    if (f == nullptr) return {};
    return f->decode(item, At{at.place.Member(type.go_type, f->name), at.options});
  };
  // Without a recorded order for this very object, the map's own order decides which of several
  // spellings is visited last.
  const std::vector<std::string>* order =
      at.options.order != nullptr ? at.options.order->Of(&object) : nullptr;
  if (order != nullptr) {
    for (const std::string& key : *order) ZARN_TRY(visit(key, object.items.at(key)));
  } else {
    for (const auto& [key, item] : object.items) ZARN_TRY(visit(key, item));
  }
  return {};
}

Result<void> DecodeJSON(std::string_view text, const StructType& type, KeyMatch keys) {
  KeyOrder order;
  Decoded doc = Unmarshal(text, Into::kInterface, &order);
  // A number beyond float64 ends up here too; nothing has been written to the targets at that
  // point.
  if (doc.error) return std::unexpected(doc.error);
  // DecodeStruct looks maps up in the order by address, so doc has to stay alive until it returns.
  return DecodeStruct(doc.value, type, At{.options = {.keys = keys, .order = &order}});
}

Field String(std::string name, std::string* out, std::string go_type) {
  return Custom(std::move(name),
                [out, go_type = std::move(go_type)](const Value& v, const At& at) -> Result<void> {
                  if (v.IsNil()) return {};
                  if (v.kind() != Kind::kString) return std::unexpected(at.TypeError(v, go_type));
                  *out = v.AsString();
                  return {};
                });
}

Field Bool(std::string name, bool* out) {
  return Custom(std::move(name), [out](const Value& v, const At& at) -> Result<void> {
    if (v.IsNil()) return {};
    if (v.kind() != Kind::kBool) return std::unexpected(at.TypeError(v, "bool"));
    *out = v.AsBool();
    return {};
  });
}

Field Float(std::string name, double* out) {
  return Custom(std::move(name), [out](const Value& v, const At& at) -> Result<void> {
    if (v.IsNil()) return {};
    if (!v.IsNumber()) return std::unexpected(at.TypeError(v, "float64"));
    // Whole numbers beyond 2^53 may be rounded by the casts.
    switch (v.kind()) {
      case Kind::kInt:
      case Kind::kInt64:
        *out = static_cast<double>(v.AsInt());
        break;
      case Kind::kUint64:
        *out = static_cast<double>(v.AsUint64());
        break;
      default:
        *out = v.AsFloat();
    }
    return {};
  });
}

Field Int(std::string name, int64_t* out, std::string go_type) {
  return Custom(std::move(name), IntegerDecoder<int64_t>(out, std::move(go_type)));
}

Field Uint64(std::string name, uint64_t* out) {
  return Custom(std::move(name), IntegerDecoder<uint64_t>(out, "uint64"));
}

Field Strings(std::string name, std::vector<std::string>* out, std::string go_type,
              std::string elem_type) {
  return Custom(std::move(name), [=](const Value& v, const At& at) -> Result<void> {
    // Cleared before the kind check, so a value of the wrong kind also leaves the list empty, and
    // a bad element leaves the ones before it.
    out->clear();
    if (v.IsNil()) return {};
    if (v.kind() != Kind::kList) return std::unexpected(at.TypeError(v, go_type));
    for (const Value& item : v.AsList()->items) {
      if (!item.IsNil() && item.kind() != Kind::kString) {
        return std::unexpected(at.TypeError(item, elem_type));
      }
      out->push_back(item.IsNil() ? std::string() : item.AsString());
    }
    return {};
  });
}

Field StringMap(std::string name, std::map<std::string, std::string>* out, std::string go_type) {
  return Custom(std::move(name), [=](const Value& v, const At& at) -> Result<void> {
    if (v.IsNil()) {
      out->clear();
      return {};
    }
    if (v.kind() != Kind::kMap) return std::unexpected(at.TypeError(v, go_type));
    // Entries are merged in one by one: keys absent from the object stay, and those set before a
    // bad item stay too.
    for (const auto& [key, item] : v.AsMap()->items) {
      if (!item.IsNil() && item.kind() != Kind::kString) {
        return std::unexpected(at.TypeError(item, "string"));
      }
      (*out)[key] = item.IsNil() ? std::string() : item.AsString();
    }
    return {};
  });
}

Field Struct(std::string name, StructType type) {
  // The place in `at` already ends with this field's name, so the nested fields' names are
  // appended to it.
  return Custom(std::move(name), [type = std::move(type)](const Value& v, const At& at) {
    return DecodeStruct(v, type, at);
  });
}

Field Custom(std::string name, Field::Decoder decode) {
  return Field{std::move(name), std::move(decode)};
}

}  // namespace zarn::json
