#pragma once

// The order in which Go's fmt and text/template visit map keys (internal/fmtsort): numbers by
// value, strings byte-wise, false before true; keys of different kinds by kind.

#include "platform/value/value.h"

namespace zarn::tmpl {

// <0, 0 or >0 as a sorts before, with or after b.
int CompareKeys(const value::Value& a, const value::Value& b);

}  // namespace zarn::tmpl
