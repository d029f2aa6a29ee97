#pragma once

// Percent-encoding with the rules of Go's net/url, per URL component.

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::golang {

// The URL component a text belongs to; it decides which characters stay as they are.
enum class URLEncoding {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment
};

// Go's url.PathEscape (kPathSegment), url.QueryEscape (kQueryComponent, blanks become "+") and
// the escaping inside URL.String for the other components.
std::string URLEscape(std::string_view s, URLEncoding mode);

// The reverse, with Go's checks: `invalid URL escape "%zz"`, and for hosts
// `invalid character " " in host name`. "+" becomes a blank only in kQueryComponent.
Result<std::string> URLUnescape(std::string_view s, URLEncoding mode);

}  // namespace zarn::golang
