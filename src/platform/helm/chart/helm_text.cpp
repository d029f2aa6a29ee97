/*
 * Routes warning lines to a caller's sink or the process log, and words type errors by wrapping
 * the JSON decoder's message as a YAML reader's step error.
 */
#include "platform/helm/chart/helm_text.h"

#include "base/log.h"
#include "platform/json/unmarshal.h"
#include "platform/yaml/yaml.h"

namespace zarn::helm::internal {

void Warn(const std::function<void(const std::string&)>& warn, const std::string& line) {
  if (warn) {
    warn(line);
  } else {
    log::Print(line);
  }
}

Error YAMLFieldTypeError(const value::Value& v, std::string_view field, std::string_view go_type) {
  return yaml::JSONStepError(json::UnmarshalTypeError(json::TypeName(v), field, go_type));
}

}  // namespace zarn::helm::internal
