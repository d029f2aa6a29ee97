#pragma once

// Writing values as YAML with the layout of Go's yaml.v2 encoder (libyaml's emitter underneath):
// block style, two-space indentation, sequences inside a mapping not indented, lines folded at
// spaces past column 80, mapping keys sorted in yaml.v2's natural order (numbers numerically,
// letters after other characters, digit runs by value), "{}" and "[]" for empty collections,
// "null" for nil.
//
// Strings are plain unless they would read back as another type (quoted "..."), need quoting
// for the YAML syntax ('...'), or hold special characters ("..." with escapes); multi-line
// strings are literal blocks (|, |-, |+). Strings that are not valid UTF-8 are written as
// !!binary base64. Floats use strconv's shortest 'g' form (.inf, -.inf, .nan for the special
// values).

#include <string>

#include "base/error.h"
#include "platform/value/value.h"

namespace zarn::yaml {

// yaml.v2 Marshal of a value: AnyMaps and Maps alike become mappings. Fails for host objects
// ("cannot marshal type: *chart.Metadata").
[[nodiscard]] Result<std::string> MarshalV2(const value::Value& v);

// The natural key order of yaml.v2's encoder: true when key a sorts before key b. Numbers and
// bools (as 1/0) compare by value before anything else, then strings rune by rune.
bool YAMLKeyLess(const value::Value& a, const value::Value& b);

}  // namespace zarn::yaml
