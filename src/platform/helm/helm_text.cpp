/*
 * Decodes a parsed value into a struct through a table of named field decoders, and words type
 * failures the way Go's encoding/json does. DecodeStruct drives the decoding; JSONKind supplies
 * the kind word that both error builders put into their text.
 */
#include "platform/helm/helm_text.h"

#include "base/log.h"
#include "platform/golang/strings.h"

namespace zarn::helm::internal {
namespace {

Error TypeError(std::string_view prefix, const value::Value& v, std::string_view field,
                std::string_view go_type) {
  if (field.empty()) {
    return Errorf("{}json: cannot unmarshal {} into Go value of type {}", prefix, JSONKind(v),
                  go_type);
  }
  return Errorf("{}json: cannot unmarshal {} into Go struct field {} of type {}", prefix,
                JSONKind(v), field, go_type);
}

}  // namespace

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
      // The numeric kinds are told apart by IsNumber; whatever is left over reads as "null".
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

Result<void> DecodeStruct(const value::Value& v, std::string_view prefix, std::string_view field,
                          std::string_view go_type, const std::vector<StructField>& fields) {
  // A nil value succeeds without running a decoder, so the target keeps its defaults.
  if (v.IsNil()) return {};
  if (v.kind() != value::Kind::kMap) return std::unexpected(TypeError(prefix, v, field, go_type));
  for (const auto& [key, item] : v.AsMap()->items) {
    const StructField* target = nullptr;
    for (const StructField& f : fields) {
      if (f.name == key) {
        target = &f;
        break;
      }
      // An exact name beats a case-insensitive one found earlier: with fields "URL" and "url", key
      // "url" first picks "URL", then moves to "url".
      if (target == nullptr && golang::EqualFoldASCII(f.name, key)) target = &f;
    }
    // Unknown keys are skipped. The first failing decoder ends the loop, with earlier fields
    // already set.
    if (target != nullptr) ZARN_TRY(target->decode(item));
  }
  return {};
}

}  // namespace zarn::helm::internal
