#pragma once

// Go's %v and %#v (fmt's default and Go-syntax forms) of dynamic values, written once: the
// template printer and the YAML libraries' error texts both come here.
//
// The structure is written here: type names and braces ("map[string]interface {}{...}",
// "[]interface {}{...}"), ", " between items, map keys in fmt's order (key_order.h), nil in an
// interface slot as "interface {}(nil)", []byte as "[]byte{0x1, 0x2}" at the top and
// "[]uint8{...}" inside another value. Scalars (bool, numbers, strings, objects, the keys of
// string-keyed maps and the bytes of a []byte as uint64) go to `leaf`, so that a printer with
// flags (widths, padding) formats them its own way; without one they print as fmt does with no
// flags: 12, 0xff for unsigned numbers, 1e+06, "quoted", and Object::Format().

#include <functional>
#include <stdexcept>
#include <string>

#include "platform/value/value.h"

namespace zarn::value {

// Values nest at most this deep when they are printed. A value can contain itself (a map set into
// itself); printing such a value would recurse until the stack runs out, so both writers throw
// NestingError past this depth instead, and the template functions report it as their error.
inline constexpr int kMaxPrintDepth = 1000;

struct NestingError : std::runtime_error {
  NestingError()
      : std::runtime_error("value nested more than " + std::to_string(kMaxPrintDepth) +
                           " levels deep (does it contain itself?)") {}
};

using GoSyntaxLeaf = std::function<void(std::string& out, const Value& v)>;

// Appends the %#v text of v. `top` is true for an operand given to the formatter directly:
// nil prints "<nil>" there and []byte "[]byte{...}".
void AppendGoSyntax(std::string& out, const Value& v, bool top = true,
                    const GoSyntaxLeaf& leaf = nullptr);

inline std::string GoSyntax(const Value& v) {
  std::string out;
  AppendGoSyntax(out, v);
  return out;
}

// Called for every value met by the %v writer, the operand itself included; returns false to let
// the writer handle it (the structure of lists and maps, or a scalar with no flags).
using GoValueLeaf = std::function<bool(std::string& out, const Value& v)>;

// Appends the %v text of v: lists as "[a b]", maps as "map[k:v k2:v2]" with keys in fmt's order,
// nil as "<nil>"; scalars with no flags (true, 12, 1e+06, text as it is, Object::Format()).
void AppendGoValue(std::string& out, const Value& v, const GoValueLeaf& leaf = nullptr);

inline std::string GoValue(const Value& v) {
  std::string out;
  AppendGoValue(out, v);
  return out;
}

}  // namespace zarn::value
