#pragma once

// YAML as sigs.k8s.io/yaml reads and writes it, which is how Helm handles values files, Chart.yaml,
// manifests, toYaml and fromYaml: YAML is decoded by yaml.v2, converted to JSON and decoded by
// encoding/json; writing goes the other way (JSON encoding, then yaml.v2 reads the JSON and writes
// YAML). The yaml.v2 flavour lives in decode.h and encode.h; node.h and resolve.h hold the parts.
//
// What the JSON step does to values:
//   - every number becomes float64 (1 -> 1.0; integers above 2^53 lose precision);
//   - mapping keys become strings: ints in decimal, floats in 32-bit shortest form (1.5, 1e+06),
//     bools true/false; a null or uint64 key is an error
//     ("Unsupported map key of type: <nil>, key: <nil>, value: \"x\"");
//   - strings that are not valid UTF-8 (from !!binary) have each bad byte replaced by U+FFFD;
//   - .nan and .inf cannot be encoded: "json: unsupported value: NaN".
// Error texts carry the library's prefixes, e.g.
//   "error converting YAML to JSON: yaml: line 2: mapping values are not allowed in this context",
//   "error unmarshaling JSON: while decoding JSON: json: cannot unmarshal array into Go value of
//   type map[string]interface {}",
//   "error marshaling into JSON: json: unsupported value: NaN".

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/value/value.h"
#include "platform/yaml/decode.h"
#include "platform/yaml/encode.h"
#include "platform/yaml/node.h"
#include "platform/yaml/resolve.h"

namespace zarn::yaml {

// The Go type the JSON step decodes into.
enum class JSONTarget {
  kInterface,  // interface{}: any value; an empty document gives nil
  kMap,        // map[string]interface{}: an object; null leaves the (empty) map
  kSlice,      // []interface{}: an array; null leaves the (empty) list
};

struct UnmarshalOptions {
  bool strict = false;  // UnmarshalStrict: repeated keys are errors
  JSONTarget target = JSONTarget::kInterface;
  ParseLimits limits;
};

// sigs.k8s.io/yaml Unmarshal into the given target: maps are Maps ("map[string]interface {}"),
// lists Lists, numbers float64. With kMap the result is always a Map, with kSlice a List.
[[nodiscard]] Result<value::Value> Unmarshal(std::string_view text,
                                             const UnmarshalOptions& options = {});

// sigs.k8s.io/yaml Marshal: Helm's toYaml (with the trailing newline, which Helm trims).
// The value goes through Go's JSON encoding first, so AnyMaps fail
// ("error marshaling into JSON: json: unsupported type: map[interface {}]interface {}"), as do
// NaN and infinities, and host objects.
[[nodiscard]] Result<std::string> Marshal(const value::Value& v);

// The YAML-to-JSON step without the JSON decode: the yaml.v2 value with every AnyMap turned into
// a Map with string keys (the conversion above, with its errors), numbers keeping their kinds.
// Callers that decode into typed records use this with CoerceToJSONString.
[[nodiscard]] Result<value::Value> ToJSONCompatible(const value::Value& v2_value);

// The JSON round trip of a JSON-compatible value: numbers become float64, strings get invalid
// UTF-8 replaced; fails for NaN/infinities ("json: unsupported value: NaN"), AnyMaps and objects
// ("json: unsupported type: ...").
[[nodiscard]] Result<value::Value> JSONRoundTrip(const value::Value& v);

// sigs.k8s.io/yaml's words before the errors of its JSON decode, and such an error: the prefix,
// then the text of `json_error` (which the result wraps).
inline constexpr std::string_view kJSONStepErrorPrefix =
    "error unmarshaling JSON: while decoding JSON: ";
Error JSONStepError(const Error& json_error);

// sigs.k8s.io/yaml's coercion of a YAML scalar decoded into a Go string field: ints and uint64 in
// decimal, float64 in 32-bit shortest 'g' form (1.0 -> "1", 1.10 -> "1.1"), bools true/false;
// nullopt for every other value (strings included).
std::optional<std::string> CoerceToJSONString(const value::Value& v);

}  // namespace zarn::yaml
