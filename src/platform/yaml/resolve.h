#pragma once

// YAML 1.1 scalar resolution with the rules of Go's yaml.v2.
//
// Plain scalars without a tag resolve by their text:
//   - null: "", "~", "null", "Null", "NULL";
//   - bool: y Y yes Yes YES on On ON true True TRUE, and n N no No NO off Off OFF false False
//   FALSE;
//   - int: Go integer syntax after removing every "_" (0x1F, 0o17, 0777 octal, 0b101, +5, -3);
//     int when it fits 64 bits signed, else uint64 when it fits unsigned (Go's int is 64-bit);
//   - float: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? (1e3, .5, 1_000.5), and .inf,
//     +.inf, -.inf, .nan in their lower, Capitalised and UPPER forms;
//   - timestamp: 2001-12-14, 2001-12-14T21:59:43.10Z and the other yaml.v2 layouts;
//   - everything else is a string: 190:20:30 (sexagesimal numbers are not read), and "<<" too
//     (the decoder, not resolution, treats a plain "<<" key as a merge).
// Quoted and block scalars are strings. Explicit tags !!str, !!int, !!float, !!bool, !!null,
// !!timestamp, !!binary force a type; an int under !!float becomes a float; a text that does not
// fit its tag fails ("yaml: cannot decode !!str `abc` as a !!int"). Unknown tags ("!foo")
// leave the text a string.

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/value/value.h"

namespace zarn::yaml {

enum class ScalarType { kNull, kBool, kInt, kFloat, kString, kTimestamp, kBinary };

struct ResolvedScalar {
  ScalarType type = ScalarType::kString;
  // nil, bool, int / uint64, float64 or string. A timestamp keeps its text (yaml.v2 hands
  // timestamps to interface{} targets as strings); !!binary holds the decoded bytes.
  value::Value value;
};

// Resolves a scalar given its explicit tag (long form, "" for none) and text. `plain` is true for
// a plain scalar without a tag; non-plain scalars without a tag are strings. Fails only for
// explicit tags the text does not fit, and for invalid base64 under !!binary
// ("yaml: !!binary value contains invalid base64 data").
[[nodiscard]] Result<ResolvedScalar> ResolveScalar(std::string_view tag, std::string_view text,
                                                   bool plain);

// The value a plain, untagged scalar with this text has in a yaml.v2 interface{} decode:
// ResolveScalar11("yes") is true, ("0777") is int 511, ("1e3") is float64 1000, ("~") is nil,
// ("2001-12-14") is the string. Never fails.
value::Value ResolveScalar11(std::string_view text);

// True when yaml.v2's encoder must quote this string so that it reads back as a string: it would
// resolve to another type as a plain scalar, or it is a YAML 1.1 sexagesimal number (190:20:30).
bool NeedsQuotingAsString(std::string_view s);

}  // namespace zarn::yaml
