#pragma once

// Go's json.Marshal of dynamic values (interface{}), the one writer of them: the template
// functions (toJson, toPrettyJson, toRawJson, mustToJson, ...), Writer::Value and the YAML
// library's JSON paths all come here.
//
// Rules, as encoding/json has them: maps with keys sorted byte-wise; strings escaped by Quote
// (<, > and & as \u003c, \u003e, \u0026 unless escape_html is off; U+2028 and U+2029 escaped;
// invalid UTF-8 as \ufffd); floats by FormatNumber; nil lists and maps as null; lists of element
// type uint8 ([]byte) as a base64 string; host objects through Marshaler. Errors read as Go's:
// "json: unsupported value: NaN", "json: unsupported type: map[interface {}]interface {}", and
// for a map or list that holds itself "json: unsupported value: encountered a cycle via
// map[string]interface {}" (found the way Go finds it, past 1000 levels of nesting). Data nested
// deeper than 10000 levels without a cycle is refused too ("json: unsupported value: nested deeper
// than 10000"), where Go would go on, to keep the stack bounded.
//
// Layering: this lives in the json library because it walks value::Value; the json library sits
// above value, and value may use the Go behaviour library (platform/golang), so that library
// cannot hold a writer of values.

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/value/value.h"

namespace zarn::json {

// Implemented by host objects that have a JSON form (Go's json.Marshaler, or plain structs).
class Marshaler {
 public:
  virtual ~Marshaler() = default;
  // The compact JSON text of the object, strings escaped per escape_html.
  virtual Result<std::string> MarshalJSON(bool escape_html) const = 0;
};

// json.Marshal (escape_html true) or an Encoder with SetEscapeHTML(false), minus its newline.
// via_pointer: the value is handed over behind a pointer (Encode(&v), as Sprig's toRawJson
// does), one more level of nesting, which changes which container a cycle error names.
[[nodiscard]] Result<std::string> Marshal(const value::Value& v, bool escape_html = true,
                                          bool via_pointer = false);
// json.Indent of compact JSON text with prefix "" and `indent`: one element a line, empty
// objects and arrays stay "{}" and "[]".
std::string Indent(std::string_view compact, std::string_view indent);

// json.MarshalIndent(v, "", "  ").
[[nodiscard]] Result<std::string> MarshalIndent(const value::Value& v);

// The value with every host object replaced by the decoding of its JSON form (times become
// strings, certificates maps) and every nil slice by null, for writers that go through JSON
// (toYaml). Values without either come back as they are. Fails for objects without a JSON form.
[[nodiscard]] Result<value::Value> ReplaceObjectsByJSON(const value::Value& v);

}  // namespace zarn::json
