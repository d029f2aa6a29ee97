/*
 * Unescapes and escapes URL text, splits query strings into pairs and normalises paths, leaving
 * the escape rules to the Go helpers and choosing the encoding mode for each.
 */
#include "platform/http/url.h"

#include "platform/golang/path.h"
#include "platform/golang/url_escape.h"

namespace zarn::http {

Result<std::string> PathUnescape(std::string_view s) {
  return golang::URLUnescape(s, golang::URLEncoding::kPathSegment);
}

Result<std::string> QueryUnescape(std::string_view s) {
  return golang::URLUnescape(s, golang::URLEncoding::kQueryComponent);
}

std::string EscapePath(std::string_view path) {
  return golang::URLEscape(path, golang::URLEncoding::kPath);
}

Values ParseQuery(std::string_view query, Error* first_error) {
  Values values;
  auto fail = [&](Error err) {
    // An error already in *first_error is kept, even one the caller passed in; a null pointer
    // drops errors.
    if (first_error != nullptr && first_error->IsNull()) *first_error = std::move(err);
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      fail(PlainError("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c", and "a" alone gives an empty value.
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    auto key = QueryUnescape(raw_key);
    if (!key) {
      fail(key.error());
      continue;
    }
    auto value = QueryUnescape(raw_value);
    if (!value) {
      fail(value.error());
      continue;
    }
    values.emplace_back(std::move(*key), std::move(*value));
  }
  return values;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string out = golang::PathClean(rooted);
  // PathClean drops a trailing slash: "a//b/" is rooted to "/a//b/", shortened to "/a/b" and
  // returned as "/a/b/". The root keeps its single slash.
  if (rooted.back() == '/' && out != "/") out.push_back('/');
  return out;
}

}  // namespace zarn::http
