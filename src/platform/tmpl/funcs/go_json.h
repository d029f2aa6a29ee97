#pragma once

// JSON as Go's encoding/json reads and writes interface{} values, for the template functions
// (toJson, toPrettyJson, toRawJson, fromJson, fromJsonArray and their variants).
//
// Writing: maps with sorted keys, floats in Go's form, []byte as base64, host objects through
// JSONMarshaler when they implement it; errors read like Go's ("json: unsupported value: NaN",
// "json: unsupported type: map[interface {}]interface {}").
//
// Reading: Go's syntax checks and error texts ("invalid character 'x' looking for beginning of
// value", "unexpected end of JSON input"), numbers as float64, invalid UTF-8 and lone surrogates
// as U+FFFD, the last of repeated keys. A value of the wrong shape for the target is an
// UnmarshalTypeError ("json: cannot unmarshal array into Go value of type map[string]interface
// {}") that, as in Go, still leaves what could be decoded.

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/value/value.h"

namespace zarn::tmpl::funcs {

// Implemented by host objects that have a JSON form (Go's json.Marshaler, or plain structs).
class JSONMarshaler {
 public:
  virtual ~JSONMarshaler() = default;
  // The JSON text of the object (compact); HTML escaping is applied by the caller's settings.
  virtual Result<std::string> MarshalJSON(bool escape_html) const = 0;
};

// json.Marshal (escape_html true) or an Encoder with SetEscapeHTML(false) minus its newline.
[[nodiscard]] Result<std::string> MarshalJSON(const value::Value& v, bool escape_html = true);
// json.MarshalIndent(v, "", "  ").
[[nodiscard]] Result<std::string> MarshalIndentJSON(const value::Value& v);

// The value with every host object replaced by the decoding of its JSON form (times become
// strings, certificates maps), for writers that go through JSON (toYaml). Fails for objects
// without a JSON form.
[[nodiscard]] Result<value::Value> ReplaceObjectsByJSON(const value::Value& v);

// The Go type a document is decoded into.
enum class JSONInto { kInterface, kMap, kSlice };

struct JSONDecoded {
  value::Value value;  // what was decoded (nil, a map or a list per target, even on error)
  Error error;         // null when the document decoded without error
};

// json.Unmarshal into interface{}, map[string]interface{} or []interface{}.
JSONDecoded UnmarshalJSON(std::string_view text, JSONInto into = JSONInto::kInterface);

}  // namespace zarn::tmpl::funcs
