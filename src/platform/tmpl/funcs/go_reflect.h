#pragma once

// What Sprig's functions get from Go's reflect, fmt and spf13/cast packages, for dynamic values:
// conversions to numbers and text, emptiness, deep equality, kind names, and the texts of the
// run-time panics that Go's template engine turns into errors.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/value/value.h"

namespace zarn::tmpl::funcs {

using value::Value;

// spf13/cast ToInt64 (and ToInt, the same on 64-bit): integers as they are (uint64 wraps),
// floats truncated, bools 1/0, nil 0, strings parsed with base prefixes after dropping a
// trailing ".0..." ("0x10" 16, "010" 8, "12.00" 12); anything else, and bad text, 0.
int64_t CastToInt64(const Value& v);
// spf13/cast ToFloat64: numbers, bools 1/0, nil 0, strings by strconv.ParseFloat; else 0.
double CastToFloat64(const Value& v);

// Go's int64(f) on amd64: truncation, with 0x8000000000000000 for NaN and out-of-range values.
int64_t GoFloatToInt64(double f);

// Sprig's strval: strings as they are, []byte as text, otherwise fmt's %v.
std::string Strval(const Value& v);

// Sprig's empty: nil, false, zero numbers, "" and empty lists and maps; structs never.
bool Empty(const Value& v);

// reflect.DeepEqual: same Go type and deeply equal contents.
bool DeepEqual(const Value& a, const Value& b);

// reflect.Value.Kind().String(): "invalid", "bool", "int", "int64", "uint64", "float64",
// "string", "slice", "map", "struct", "ptr", "func".
std::string KindName(const Value& v);

// Whether reflect sees a slice or array.
inline bool IsList(const Value& v) { return v.kind() == value::Kind::kList; }

// Error texts of Go run-time panics, as text/template reports a recovered panic.
Error NilDereference();  // reflect on a nil interface
// A failed type assertion `v.(T)`: "interface conversion: interface {} is string, not T".
Error InterfaceConversion(const Value& v, std::string_view want);
// strings / slices out of range: "runtime error: slice bounds out of range [...]".
Error SliceBounds(std::string_view detail);

// A list value with Go element type `elem`.
Value MakeList(std::vector<Value> items, std::string elem = "interface {}");
// []string from strings.
Value StringList(const std::vector<std::string>& items);

}  // namespace zarn::tmpl::funcs
