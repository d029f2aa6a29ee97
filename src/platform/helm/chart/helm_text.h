#pragma once

// Text helpers shared by the Helm units: Go's Sprintf for Helm's messages, the warning sink, the
// error sigs.k8s.io/yaml reports for a value of the wrong kind in a Go struct field, and
// encoding/json's decoding of an object onto a struct.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// encoding/json's type error after `prefix`: "json: cannot unmarshal <kind> into Go struct field
// <field> of type <go_type>", or "... into Go value of type <go_type>" when `field` is empty,
// with the JSON kind of v as encoding/json names it.
Error UnmarshalTypeError(std::string_view prefix, const value::Value& v, std::string_view field,
                         std::string_view go_type);

// The same after sigs.k8s.io/yaml's prefix "error unmarshaling JSON: while decoding JSON: ".
Error StructFieldTypeError(const value::Value& v, std::string_view field, std::string_view go_type);

// A field of a Go struct: its JSON name and the decoder of its value.
struct StructField {
  std::string_view name;
  std::function<Result<void>(const value::Value&)> decode;
};

// encoding/json's decoding of an object onto a struct: every key goes to the field it names
// (exactly, else without regard to ASCII case); keys are visited in sorted order, so of several
// spellings of one field the last byte-wise wins; unknown keys are ignored and null changes
// nothing. Another kind fails with `prefix` and "json: cannot unmarshal <kind> into Go struct
// field <field> of type <go_type>", or "... into Go value of type <go_type>" when `field` is
// empty (the document itself).
Result<void> DecodeStruct(const value::Value& v, std::string_view prefix, std::string_view field,
                          std::string_view go_type, const std::vector<StructField>& fields);

}  // namespace zarn::helm::internal
