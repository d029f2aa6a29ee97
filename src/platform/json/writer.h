#pragma once

// JSON text as Go's encoding/json writes it: object keys in the order the caller writes them
// (record fields in field order, maps sorted by key), strings with <, > and & escaped as
// \u003c, \u003e, \u0026 (unless HTML escaping is switched off), U+2028/U+2029 escaped, invalid
// UTF-8 written as \ufffd, floats in Go's shortest form (1e+21, 1e-7, 0.5), compact.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/value/value.h"

namespace zarn::json {

// Go's JSON encoding of one string, quotes included.
std::string Quote(std::string_view s, bool escape_html = true);
// Go's JSON encoding of a float64 number; NaN and infinities are not representable (error).
Result<std::string> FormatNumber(double f);

class Writer {
 public:
  explicit Writer(bool escape_html = true) : escape_html_(escape_html) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next member; the value follows with one of the value calls.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Bool(bool b);
  void Int(int64_t i);
  void Uint(uint64_t u);
  // NaN and infinities put the writer in the failed state ("json: unsupported value: NaN").
  void Float(double f);
  void Null();
  // A value that is already JSON text.
  void Raw(std::string_view json);
  // A dynamic value, written by Marshal (marshal.h); its errors put the writer in the failed
  // state and write null.
  void Value(const value::Value& v);

  // Optional string-or-list helpers for records: an empty vector with `null_if_empty` is null.
  void StringList(const std::vector<std::string>& items);

  bool ok() const { return error_.IsNull(); }
  const Error& error() const { return error_; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Fail(Error err);

  bool escape_html_;
  std::string out_;
  // One entry per open object or array: true until its first member is written.
  std::vector<bool> first_;
  bool after_key_ = false;
  Error error_;
};

}  // namespace zarn::json
