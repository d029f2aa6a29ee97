#include "platform/helm/chart/helm_text.h"

#include "base/log.h"
#include "platform/golang/strings.h"
#include "platform/json/unmarshal.h"

namespace zarn::helm::internal {

Error UnmarshalTypeError(std::string_view prefix, const value::Value& v, std::string_view field,
                         std::string_view go_type) {
  if (field.empty()) {
    return Errorf("{}json: cannot unmarshal {} into Go value of type {}", prefix, json::TypeName(v),
                  go_type);
  }
  return Errorf("{}json: cannot unmarshal {} into Go struct field {} of type {}", prefix,
                json::TypeName(v), field, go_type);
}

void Warn(const std::function<void(const std::string&)>& warn, const std::string& line) {
  if (warn) {
    warn(line);
  } else {
    log::Print(line);
  }
}

Error StructFieldTypeError(const value::Value& v, std::string_view field,
                           std::string_view go_type) {
  return UnmarshalTypeError("error unmarshaling JSON: while decoding JSON: ", v, field, go_type);
}

Result<void> DecodeStruct(const value::Value& v, std::string_view prefix, std::string_view field,
                          std::string_view go_type, const std::vector<StructField>& fields) {
  if (v.IsNil()) return {};
  if (v.kind() != value::Kind::kMap)
    return std::unexpected(UnmarshalTypeError(prefix, v, field, go_type));
  for (const auto& [key, item] : v.AsMap()->items) {
    const StructField* target = nullptr;
    for (const StructField& f : fields) {
      if (f.name == key) {
        target = &f;
        break;
      }
      if (target == nullptr && golang::EqualFoldASCII(f.name, key)) target = &f;
    }
    if (target != nullptr) ZARN_TRY(target->decode(item));
  }
  return {};
}

}  // namespace zarn::helm::internal
