#pragma once

// Decoding YAML into generic values the way Go's yaml.v2 Unmarshal into interface{} does.
//
// Shapes: a mapping becomes an AnyMap (map[interface{}]interface{}), whatever its keys; a
// sequence a List ("[]interface {}"); scalars resolve as in resolve.h (int stays int, big
// integers uint64, floats float64, timestamps strings). Aliases are expanded into fresh copies,
// merge keys ("<<: *base", "<<: [*a, *b]") copy the keys of the merged mappings, earlier ones
// winning, and explicit keys set next to a merge override it. A repeated key keeps the last value.
//
// Failures (texts as yaml.v2 gives them):
//   - any parse error of node.h;
//   - "yaml: cannot decode !!str `abc` as a !!int" for a tag the text does not fit;
//   - "yaml: invalid map key: []interface {}{\"a\"}" for a sequence or mapping used as a key;
//   - "yaml: map merge requires map or sequence of maps as the value";
//   - "yaml: document contains excessive aliasing" when alias expansion makes up most of a large
//     decode (yaml.v2's ratio rule), which stops "billion laughs" documents early, or when aliases
//     copy more than 256 MiB of scalar text (Go shares such strings, this library copies them);
//   - "yaml: anchor 'x' value contains itself" for an alias inside its own anchored node;
//   - "yaml: exceeded max depth of 1000" when alias expansion nests deeper than the limit;
//   - strict mode only: "yaml: unmarshal errors:\n  line 3: key \"a\" already set in map", one
//     line per repeated key (merged keys count too, as in yaml.v2).

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/value/value.h"
#include "platform/yaml/node.h"

namespace zarn::yaml {

struct DecodeOptions {
  bool strict = false;  // yaml.v2 UnmarshalStrict: repeated keys are errors
  ParseLimits limits;
};

// yaml.v2 Unmarshal of the first document into interface{}. An empty text, or a document that
// is only null, gives nil.
[[nodiscard]] Result<value::Value> UnmarshalV2(std::string_view text,
                                               const DecodeOptions& options = {});

// The decode step alone, for a tree from Parse; a null root gives nil.
[[nodiscard]] Result<value::Value> DecodeV2(const Node* root, const DecodeOptions& options = {});

// Converts a yaml.v2 map (AnyMap, keys of any kind) into a map with string keys, all the way
// down: keys take their default text form (FormatScalar); values keep strings, bools and every
// number kind; AnyMaps (and string-keyed Maps) convert recursively; lists become new lists with
// their elements converted the same way; anything else, nil included, becomes its text (nil is
// "<nil>"). A value that is not a map gives an empty map.
value::Value ToStringMapRecursive(const value::Value& yaml_map);

// Go's %v text of a value: "<nil>", true/false, integers in decimal, float64 in strconv's
// shortest 'g' form (1.5, 0.25, 1e+06), strings as they are; lists "[a b]"; maps
// "map[k1:v1 k2:v2]" with keys in Go's printing order.
std::string FormatScalar(const value::Value& v);

// A compact one-line dump with Go types, used by the tests to compare decoded trees with the
// goldens of the Go reference program: nil, bool(true), int(5), int64(5), uint64(5),
// float64(1.5), string("a\n"), [..., ...] for []interface {}, {k: v, ...} for
// map[interface {}]interface {} and map{k: v, ...} for map[string]interface {} (entries sorted by
// their dumped key).
std::string DumpValue(const value::Value& v);

}  // namespace zarn::yaml
