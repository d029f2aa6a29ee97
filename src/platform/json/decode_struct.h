#pragma once

// Decoding JSON objects onto C++ records the way Go's encoding/json decodes them onto structs,
// from a small table that names each field and how its value is read, and the one wording of
// encoding/json's type errors.
//
// The rules are encoding/json's:
//   - every key of an object goes to the field it names: the field of exactly that name, else the
//     first field whose name equals it under ASCII case folding (KeyMatch::kExact: exact names
//     only, as the Kubernetes decoders read kubeconfig files);
//   - keys are visited in the order Go's decoder meets them: the order of the text for DecodeJSON,
//     byte-wise order for an already decoded value (the order in which sigs.k8s.io/yaml hands a
//     converted YAML document to encoding/json). Of several spellings of one field, the last one
//     visited wins;
//   - unknown keys are ignored; null leaves text, numbers, bools and structs as they were and
//     empties lists and maps;
//   - a value of the wrong JSON kind fails with "json: cannot unmarshal <kind> into Go struct
//     field <Struct>.<path> of type <type>", where <Struct> is the Go name of the innermost struct
//     around the field and <path> the JSON names of the fields from the document's root, joined
//     by dots (list elements and map values add nothing); a document of the wrong kind fails with
//     "json: cannot unmarshal <kind> into Go value of type <type>". A number that does not fit an
//     integer field is "number <value>", the value in Go's float64 form (encoding/json repeats the
//     literal as written; the values here have been float64 since they were read).
// Decoding ends at the first error; what was set before it stays set.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/json/unmarshal.h"
#include "platform/value/value.h"

namespace zarn::json {

enum class KeyMatch { kFold, kExact };

struct DecodeOptions {
  KeyMatch keys = KeyMatch::kFold;
  // The text order of the document's keys (DecodeJSON sets it); null: byte-wise order.
  const KeyOrder* order = nullptr;
  // Put before every type error the decoder makes, e.g. sigs.k8s.io/yaml's words for its JSON
  // step. Errors of custom decoders are theirs to word.
  std::string_view type_error_prefix;
};

// Where a value stands in the document, as encoding/json names it in its errors.
struct Place {
  std::string struct_name;  // Go name of the innermost struct around it; "" for an anonymous one
  std::string path;         // JSON names of the fields from the root, joined by dots

  // "<struct_name>.<path>", or "" at the document's root.
  std::string Field() const;
  // The place of field `name` of a struct of Go type `go_type` that stands here.
  Place Member(std::string_view go_type, std::string_view name) const;
  // The place of an explicitly named field "<Struct>.<path>".
  static Place Named(std::string_view field);
};

// What a field's decoder is handed besides the value: where it stands and how to decode.
struct At {
  Place place;
  DecodeOptions options;

  // The type error of `v` found here, with the options' prefix.
  Error TypeError(const value::Value& v, std::string_view go_type) const;
  // The same with the value described by `what` (see UnmarshalTypeError).
  Error TypeErrorOf(std::string_view what, std::string_view go_type) const;
};

// One field of a struct: its JSON name and how its value is read (null included).
struct Field {
  using Decoder = std::function<Result<void>(const value::Value& v, const At& at)>;
  std::string name;
  Decoder decode;
};

// A Go struct: its type as errors name it ("v1.Cluster"; the struct's name in field paths is the
// part after the last dot) and its fields.
struct StructType {
  std::string go_type;
  std::vector<Field> fields;
};

// Decodes `v` onto the fields of `type`, the struct standing at `at` (the document's root by
// default). Null changes nothing.
[[nodiscard]] Result<void> DecodeStruct(const value::Value& v, const StructType& type,
                                        const At& at = {});

// Decodes JSON text onto `type`, keys in text order. Syntax errors are Unmarshal's.
[[nodiscard]] Result<void> DecodeJSON(std::string_view text, const StructType& type,
                                      KeyMatch keys = KeyMatch::kFold);

// ---- Fields --------------------------------------------------------------------------------
// Each reads one JSON kind into the given target, which must outlive the decoding. `go_type` is
// the field's type as errors name it.

Field String(std::string name, std::string* out, std::string go_type = "string");
Field Bool(std::string name, bool* out);
Field Float(std::string name, double* out);
// Whole numbers within the target's range.
Field Int(std::string name, int64_t* out, std::string go_type = "int");
Field Uint64(std::string name, uint64_t* out);
// A list of text; an element of another kind is an error of type `elem_type`.
Field Strings(std::string name, std::vector<std::string>* out, std::string go_type = "[]string",
              std::string elem_type = "string");
// An object of text values, added to what the map holds (as Go adds to a map it decodes into).
Field StringMap(std::string name, std::map<std::string, std::string>* out,
                std::string go_type = "map[string]string");
// A nested struct whose fields point into the record that holds it.
Field Struct(std::string name, StructType type);
// A field read by the caller's decoder.
Field Custom(std::string name, Field::Decoder decode);

// A list of structs: each element is a fresh T (null gives a T as it is constructed) whose fields
// `fields_of` gives. A list of another kind fails with `go_type`, an element with `elem_type`.
template <class T>
Field StructList(std::string name, std::vector<T>* out, std::string go_type, std::string elem_type,
                 std::function<std::vector<Field>(T&)> fields_of) {
  return Custom(std::move(name), [=](const value::Value& v, const At& at) -> Result<void> {
    out->clear();
    if (v.IsNil()) return {};
    if (v.kind() != value::Kind::kList) return std::unexpected(at.TypeError(v, go_type));
    for (const value::Value& item : v.AsList()->items) {
      T elem{};
      ZARN_TRY(DecodeStruct(item, StructType{elem_type, fields_of(elem)}, at));
      out->push_back(std::move(elem));
    }
    return {};
  });
}

}  // namespace zarn::json
