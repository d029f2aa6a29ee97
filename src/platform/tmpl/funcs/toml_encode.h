#pragma once

// TOML text as BurntSushi/toml's Encoder writes a Go value (Helm's toToml): keys sorted, plain
// values before tables, tables as [a.b] headers indented two spaces per level, lists of maps as
// [[a]] tables, floats always with a decimal point.

#include <string>

#include "base/error.h"
#include "platform/value/value.h"

namespace zarn::tmpl::funcs {

// Errors read like the encoder's ("toml: top-level values must be Go maps or structs",
// "toml: cannot encode array with nil element").
[[nodiscard]] Result<std::string> EncodeTOML(const value::Value& v);

}  // namespace zarn::tmpl::funcs
