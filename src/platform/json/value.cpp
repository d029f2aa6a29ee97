/*
 * Copies a parsed nlohmann document into the program's own dynamic values, recursing once per
 * nesting level through arrays and objects.
 */
#include "platform/json/value.h"

#include <nlohmann/json.hpp>

namespace zarn::json {

value::Value ToValue(const nlohmann::json& doc) {
  using T = nlohmann::json::value_t;
  using value::Value;
  switch (doc.type()) {
    case T::boolean:
      return Value(doc.get<bool>());
    // A double holds 53 bits of precision, so larger integers may be rounded: 9007199254740993
    // becomes 9007199254740992.
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      return Value(doc.get<double>());
    case T::string:
      return Value(doc.get<std::string>());
    case T::array: {
      std::vector<Value> items;
      items.reserve(doc.size());
      for (const auto& item : doc) items.push_back(ToValue(item));
      return Value::NewList(std::move(items));
    }
    case T::object: {
      Value m = Value::NewMap();
      for (auto it = doc.begin(); it != doc.end(); ++it) {
        m.AsMap()->items[it.key()] = ToValue(it.value());
      }
      return m;
    }
    // A JSON null ends here and becomes the nil value.
    default:
      return Value();
  }
}

}  // namespace zarn::json
