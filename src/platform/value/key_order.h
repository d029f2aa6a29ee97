#pragma once

// The order in which Go's fmt, text/template and yaml.v2's error texts visit map keys
// (internal/fmtsort): numbers by
// value, strings byte-wise, false before true; keys of different kinds by kind.

#include "platform/value/value.h"

namespace zarn::value {

// <0, 0 or >0 as a sorts before, with or after b.
int CompareKeys(const Value& a, const Value& b);

}  // namespace zarn::value
