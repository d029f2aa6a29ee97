#pragma once

// URLs as Go's net/url parses, resolves and prints them (Parse, URL.ResolveReference,
// URL.String): Sprig's urlParse and urlJoin, and chart and index addresses resolved against a
// repository's address as Helm resolves them. Error texts are Go's:
// `parse "x": first path segment in URL cannot contain colon`.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::golang {

struct URL {
  std::string scheme;
  std::string opaque;
  bool has_user = false;
  std::string username;
  bool password_set = false;
  std::string password;
  std::string host;
  std::string path;
  std::string raw_path;
  bool force_query = false;
  std::string raw_query;
  std::string fragment;

  std::string Hostname() const;
  // Userinfo.String(): escaped user and password.
  std::string UserString() const;
  std::string String() const;
  // True when the URL has a scheme.
  bool IsAbs() const { return !scheme.empty(); }
  // The path as it is written in String: raw_path when it is a valid encoding of path.
  std::string EscapedPath() const;
  // Sets path from an escaped path (raw_path only when the default escaping differs).
  [[nodiscard]] Result<void> SetEscapedPath(std::string_view escaped);
  // `ref` resolved against this URL (RFC 3986 section 5.2, with Go's choices).
  URL ResolveReference(const URL& ref) const;
};

[[nodiscard]] Result<URL> ParseURL(std::string_view raw);

}  // namespace zarn::golang
