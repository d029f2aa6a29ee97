#include "platform/helm/helm_text.h"

#include "base/log.h"

namespace zarn::helm::internal {

void Warn(const std::function<void(const std::string&)>& warn, const std::string& line) {
  if (warn) {
    warn(line);
  } else {
    log::Print(line);
  }
}

std::string_view JSONKind(const value::Value& v) {
  switch (v.kind()) {
    case value::Kind::kBool:
      return "bool";
    case value::Kind::kString:
      return "string";
    case value::Kind::kList:
      return "array";
    case value::Kind::kMap:
    case value::Kind::kAnyMap:
      return "object";
    default:
      return v.IsNumber() ? "number" : "null";
  }
}

Error StructFieldTypeError(const value::Value& v, std::string_view field,
                           std::string_view go_type) {
  return Errorf(
      "error unmarshaling JSON: while decoding JSON: json: cannot unmarshal {} into Go struct "
      "field {} of type {}",
      JSONKind(v), field, go_type);
}

}  // namespace zarn::helm::internal
