#pragma once

// JSON read as Go's json.Unmarshal reads it into interface{}, map[string]interface{} or
// []interface{}: Go's syntax checks and error texts ("invalid character 'x' looking for
// beginning of value", "unexpected end of JSON input"), objects as maps, arrays as lists, every
// number float64, invalid UTF-8 and lone surrogates as U+FFFD, the last of repeated keys. A value
// of the wrong shape for the target is an UnmarshalTypeError ("json: cannot unmarshal array into
// Go value of type map[string]interface {}") that, as in Go, still leaves what could be decoded.
// This is the one decoder of JSON into dynamic values.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/value/value.h"

namespace zarn::json {

// The Go type a document is decoded into.
enum class Into { kInterface, kMap, kSlice };

struct Decoded {
  value::Value value;  // what was decoded (nil, a map or a list per target, even on error)
  Error error;         // null when the document decoded without error
};

// The order in which the keys of each object of one decoded document stand in its text, for
// decoders that visit keys as Go's decoder meets them (a key given twice counts where it stands
// last, with the value it has there). The entries point into the document's values: valid while
// they live.
struct KeyOrder {
  std::unordered_map<const value::MapData*, std::vector<std::string>> keys;

  // The keys of `object` in text order, or null when the object is not of this document.
  const std::vector<std::string>* Of(const value::MapData* object) const;
};

// Decodes `text`; with `order`, also records the order of every object's keys there.
Decoded Unmarshal(std::string_view text, Into into = Into::kInterface, KeyOrder* order = nullptr);

// What encoding/json calls a decoded value's JSON type in its "cannot unmarshal <type> into ..."
// errors: "object", "array", "string", "number", "bool" or "null".
std::string_view TypeName(const value::Value& v);

// encoding/json's type error, the one wording of it: "json: cannot unmarshal <what> into Go struct
// field <field> of type <go_type>", or "... into Go value of type <go_type>" when `field` is
// empty. `what` is a JSON kind as TypeName gives it, or "number <value>"; `field` is
// "<Struct>.<path>" (decode_struct.h names fields so).
Error UnmarshalTypeError(std::string_view what, std::string_view field, std::string_view go_type);

// The member of `object` for the field `name`: the exact key, else a key equal to it under ASCII
// case folding; null when there is none. Records are decoded with decode_struct.h, which also
// settles several spellings of one field as encoding/json does.
const value::Value* FindField(const value::Map& object, std::string_view name);

}  // namespace zarn::json
