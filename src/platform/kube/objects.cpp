/*
 * Turns manifest text into a JSON tree and reads typed fields out of such trees by key path. The
 * scalar readers go through Find, so a missing key, an explicit null and a non-object on the way
 * all end in the caller's fallback.
 */
#include "platform/kube/objects.h"

#include <cmath>

#include "platform/json/marshal.h"
#include "platform/yaml/yaml.h"

namespace zarn::kube {

std::string ObjectRef::String() const {
  if (name.empty()) return namespace_name.empty() ? kind : kind + " in " + namespace_name;
  return namespace_name.empty() ? kind + " " + name : kind + " " + namespace_name + "/" + name;
}

ObjectRef RefOf(const nlohmann::json& object) {
  return {StringAt(object, {"apiVersion"}), StringAt(object, {"kind"}),
          StringAt(object, {"metadata", "namespace"}), StringAt(object, {"metadata", "name"})};
}

Result<nlohmann::json> ObjectFromYAML(std::string_view text) {
  ZARN_ASSIGN_OR_RETURN(value::Value v, yaml::Unmarshal(text));
  if (v.IsNil()) return std::unexpected(PlainError("the manifest is empty"));
  // The value tree becomes JSON text and is parsed again to get an nlohmann tree. Exceptions are
  // off, so a failed parse shows up as a discarded value that has to be tested for.
  ZARN_ASSIGN_OR_RETURN(std::string json_text, json::Marshal(v, /*escape_html=*/false));
  auto parsed = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::unexpected(PlainError("the manifest is not JSON-able"));
  if (!parsed.is_object()) return std::unexpected(PlainError("the manifest is not an object"));
  return parsed;
}

// The result points into object and is valid only while that tree lives unchanged. An empty path
// returns object itself, even if it is null.
const nlohmann::json* Find(const nlohmann::json& object, std::initializer_list<const char*> path) {
  const nlohmann::json* at = &object;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end() || it->is_null()) return nullptr;
    at = &*it;
  }
  return at;
}

std::string StringAt(const nlohmann::json& object, std::initializer_list<const char*> path,
                     std::string fallback) {
  const nlohmann::json* v = Find(object, path);
  return v != nullptr && v->is_string() ? v->get<std::string>() : fallback;
}

int64_t IntAt(const nlohmann::json& object, std::initializer_list<const char*> path,
              int64_t fallback) {
  const nlohmann::json* v = Find(object, path);
  if (v == nullptr || !v->is_number()) return fallback;
  // Halves round away from zero: 2.5 gives 3.
  if (v->is_number_float()) return static_cast<int64_t>(std::llround(v->get<double>()));
  return v->get<int64_t>();
}

bool BoolAt(const nlohmann::json& object, std::initializer_list<const char*> path, bool fallback) {
  const nlohmann::json* v = Find(object, path);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

}  // namespace zarn::kube
