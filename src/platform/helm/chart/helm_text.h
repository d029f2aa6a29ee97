#pragma once

// Text helpers shared by the Helm units: Go's Sprintf for Helm's messages and the warning sink.
// (Decoding onto Helm's structs and its type errors: platform/json/decode_struct.h.)

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/tmpl/printer.h"
#include "platform/value/value.h"

namespace zarn::helm::internal {

// Go's fmt.Sprintf over values.
template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  std::array<value::Value, sizeof...(Args)> values{value::Value(args)...};
  return tmpl::Sprintf(format, values);
}

// Sends a warning line to `warn`, or to the process log without one.
void Warn(const std::function<void(const std::string&)>& warn, const std::string& line);

// encoding/json's type error for `v` in the Go struct field `field` of type `go_type`, behind
// sigs.k8s.io/yaml's prefix, as Helm's YAML readers report it.
Error YAMLFieldTypeError(const value::Value& v, std::string_view field, std::string_view go_type);

}  // namespace zarn::helm::internal
