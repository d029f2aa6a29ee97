#pragma once

// Unstructured objects: manifests and API answers as JSON trees, plus the few readers the client
// and the readiness rules need.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zarn::kube {

// Which object: apiVersion ("v1", "apps/v1"), kind, namespace (may be empty) and name.
struct ObjectRef {
  std::string api_version;
  std::string kind;
  std::string namespace_name;
  std::string name;

  // "Kind ns/name" or "Kind name", for messages.
  std::string String() const;
};

ObjectRef RefOf(const nlohmann::json& object);

// One YAML (or JSON) document as Helm reads a rendered manifest (YAML 1.1 scalars, numbers as
// float64 written back as integers where they are whole). An empty document is an error.
[[nodiscard]] Result<nlohmann::json> ObjectFromYAML(std::string_view text);

// Readers that treat a missing or mistyped field as absent.
const nlohmann::json* Find(const nlohmann::json& object, std::initializer_list<const char*> path);
std::string StringAt(const nlohmann::json& object, std::initializer_list<const char*> path,
                     std::string fallback = "");
int64_t IntAt(const nlohmann::json& object, std::initializer_list<const char*> path,
              int64_t fallback = 0);
bool BoolAt(const nlohmann::json& object, std::initializer_list<const char*> path,
            bool fallback = false);

}  // namespace zarn::kube
