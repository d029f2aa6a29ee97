#pragma once

// Sprig v3's function map for text templates (Masterminds/sprig TxtFuncMap, as of v3.2.3), the
// functions that Helm charts are written with, minus env and expandenv, which Helm removes.
//
// Every function keeps Sprig's Go signature (argument conversion and type errors are the
// engine's, see func.h), its conversions (spf13/cast for the numeric functions: "12" and 12.9
// both give 12), its error texts (including the texts of Go run-time panics, which Go's template
// engine reports as errors: "error calling first: Cannot find first on type string") and its
// quirks (nospace and initials read bytes as runes; keys and values return map order, which here
// is sorted). Results that Sprig makes random (randAlpha, uuidv4, genCA, encryptAES, ...) or
// time-dependent (now, ago, date of a non-time) are random or time-dependent here too.
//
// Functions that can build values far larger than their arguments (repeat, until, indent,
// toJson, key generation, ...) charge the execution's step budget first, so a template cannot
// exhaust memory or time through them.
//
// The map is built once and shared; Func values are immutable and thread-safe.

#include "platform/tmpl/func.h"

namespace zarn::tmpl {

const FuncMap& SprigFuncs();

}  // namespace zarn::tmpl
