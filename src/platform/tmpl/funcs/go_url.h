#pragma once

// URLs as Go's net/url parses and prints them (Parse and URL.String), for Sprig's urlParse and
// urlJoin. Error texts are Go's: `parse "x": first path segment in URL cannot contain colon`.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::tmpl::funcs {

struct GoURL {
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
};

[[nodiscard]] Result<GoURL> ParseURL(std::string_view raw);

}  // namespace zarn::tmpl::funcs
