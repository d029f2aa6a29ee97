#pragma once

// The groups of Sprig's function map, each defined in its own source file, and what they share.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/tmpl/func.h"

namespace zarn::tmpl::funcs {

void AddStringFuncs(FuncMap& m);    // sprig_strings.cpp
void AddMathFuncs(FuncMap& m);      // sprig_math.cpp
void AddListFuncs(FuncMap& m);      // sprig_lists.cpp
void AddDictFuncs(FuncMap& m);      // sprig_dicts.cpp
void AddDefaultsFuncs(FuncMap& m);  // sprig_defaults.cpp: defaults, JSON, type inspection
void AddEncodingFuncs(FuncMap& m);  // sprig_encoding.cpp: base64/32, paths, URLs, network
void AddRegexFuncs(FuncMap& m);     // sprig_regex.cpp
void AddDateFuncs(FuncMap& m);      // sprig_dates.cpp
void AddCryptoFuncs(FuncMap& m);    // sprig_crypto.cpp: hashes, keys, certificates, AES
void AddSemverFuncs(FuncMap& m);    // sprig_semver.cpp

// base64.StdEncoding.DecodeString: false with the text of Go's error ("illegal base64 data at
// input byte 4") for bad input.
bool DecodeStd(std::string_view s, std::string* out, std::string* err);

// Functions whose result can be far larger than their arguments (repeat, indent, until, ...)
// charge the memory they are about to take to the execution's step budget first, one unit per
// byte, so a template cannot make them exhaust memory: the default budget allows a few hundred
// megabytes in all.
inline Result<void> ChargeSize(CallContext& ctx, size_t bytes) {
  return ctx.Charge(static_cast<uint64_t>(bytes));
}
// The same for `n` new list elements.
inline Result<void> ChargeItems(CallContext& ctx, size_t n) {
  return ctx.Charge(static_cast<uint64_t>(n) * sizeof(value::Value));
}

}  // namespace zarn::tmpl::funcs
