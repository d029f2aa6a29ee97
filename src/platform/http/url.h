#pragma once

// URL text helpers with the semantics of Go's net/url and of the path cleaning that HTTP
// routers built on Go apply.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zarn::http {

// Ordered key/value pairs as sent (query strings, form values).
using Values = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes of a URL path ("+" stays "+"). Error `invalid URL escape "%zz"` for a
// malformed escape.
Result<std::string> PathUnescape(std::string_view s);
// Decodes a query component: %XX escapes and "+" as a blank.
Result<std::string> QueryUnescape(std::string_view s);
// Escapes a decoded path for a Location header: letters, digits, "-_.~" and "$&+,/:;=@" stay,
// every other byte becomes %XX.
std::string EscapePath(std::string_view path);
// Parses a raw query string into ordered pairs, like Go's url.ParseQuery: pairs are split at
// "&", a pair holding ";" is refused, malformed escapes are refused. Pairs that parse are kept
// even when another one fails; the error is the first one met.
Values ParseQuery(std::string_view raw_query, Error* first_error);
// net/http's cleanPath: path.Clean of the path made rooted, keeping a trailing slash
// ("/a/./b/../c/" -> "/a/c/"), and "/" for an empty path.
std::string CleanPath(std::string_view p);

}  // namespace zarn::http
