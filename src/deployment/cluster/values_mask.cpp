/*
 * Replaces the scalars of a values tree with a fixed mask while rebuilding its maps and lists, so
 * that the result can be logged. The YAML form is the masked tree marshalled, with an empty table
 * standing in where there is nothing to show.
 */
#include "deployment/cluster/values_mask.h"

#include <utility>

#include "platform/yaml/encode.h"

namespace zarn::deployment {

namespace {

constexpr const char* kMask = "***";

}  // namespace

// Recurses through both map kinds and lists; keys are copied as they are. For example {db:
// {password: x, port: 5432, tls: null}} becomes {db: {password: ***, port: ***, tls: null}}.
value::Value MaskValueLeaves(const value::Value& values) {
  switch (values.kind()) {
    case value::Kind::kNil:
      return values;
    case value::Kind::kList: {
      std::vector<value::Value> items;
      items.reserve(values.AsList()->items.size());
      for (const auto& item : values.AsList()->items) items.push_back(MaskValueLeaves(item));
      return value::Value::NewList(std::move(items));
    }
    case value::Kind::kMap: {
      // The element type is carried over so that the copy is the same sort of map as its source.
      value::Value out = value::Value::NewMap(values.AsMap()->elem_type);
      for (const auto& [key, item] : values.AsMap()->items) {
        out.AsMap()->items.emplace(key, MaskValueLeaves(item));
      }
      return out;
    }
    case value::Kind::kAnyMap: {
      value::Value out = value::Value::NewAnyMap();
      for (const auto& [key, item] : values.AsAnyMap()->items) {
        out.AsAnyMap()->items.emplace_back(key, MaskValueLeaves(item));
      }
      return out;
    }
    // Every kind not handled above ends here, so a newly added kind is masked unless it gets a
    // case of its own.
    default:
      return value::Value(kMask);
  }
}

std::string MaskedValuesYAML(const value::Value& values) {
  // Masking leaves nil as it is, so it is handled before marshalling.
  if (values.IsNil()) return "{}\n";
  auto text = yaml::MarshalV2(MaskValueLeaves(values));
  // Only host objects fail to marshal; they have no place in values, and their text stays out of
  // the log all the same.
  return text ? *text : std::string("{}\n");
}

}  // namespace zarn::deployment
