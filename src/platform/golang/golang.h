#pragma once

// The behaviour of Go's standard library that the platform layers reproduce, written once: the
// rune classes and case mappings of unicode (tables generated from the Go toolchain by the
// reference program), UTF-8 decoding as unicode/utf8 does it, strconv's number parsing and
// formatting and its quoting, the Unicode-aware functions of strings, path's cleaning and
// matching, net/url's escaping and base64 with its exact errors. YAML, JSON, the value printer and
// the template engine call these and keep no approximations of their own, so that one fix reaches
// them all. Each unit's header states which Go functions it mirrors; this header includes them all.

#include "platform/golang/base64.h"
#include "platform/golang/path.h"
#include "platform/golang/quote.h"
#include "platform/golang/strconv.h"
#include "platform/golang/strconv_float.h"
#include "platform/golang/strings.h"
#include "platform/golang/unicode.h"
#include "platform/golang/url_escape.h"
#include "platform/golang/utf8.h"
