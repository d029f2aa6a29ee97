#pragma once

// Method + path-template routing with the answers HTTP routers built on Go give:
//
//  - The decoded path is cleaned first ("//", "." and ".." elements); a path that changes is
//    answered 301 with the cleaned path (and the query) in Location, whatever the method.
//  - Routes are tried in the order added. A pattern is a path whose segments are literals or
//    variables "{name}"; a variable matches exactly one non-empty segment of the decoded path,
//    so "%2F" inside a segment is a "/" and splits it.
//  - Trailing slashes are strict: a path that matches a route of its method except for a
//    trailing slash is answered 301 to the route's form, keeping the query.
//  - A path that matches routes of other methods only: 405 with an empty body.
//  - Nothing matches: 404 "404 page not found\n" as plain text.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace zarn::http {

using Handler = std::function<void(ResponseWriter& w, Request& r)>;

class Router {
 public:
  // Adds a route. Errors on a pattern that does not start with "/" or holds a brace outside a
  // whole-segment variable, or on an empty method. Not thread-safe: add all routes before
  // serving; Serve may then run on many threads.
  [[nodiscard]] Result<void> Handle(std::string method, std::string_view pattern, std::string name,
                                    Handler handler);

  // Dispatches one request (sets its path variables) or answers 301/404/405 itself.
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::string name;
    std::vector<std::string> segments;  // literal text, or "{name}" for a variable
    bool trailing_slash = false;
    Handler handler;
  };
  struct Decision {
    enum Kind { kRoute, kCleanRedirect, kSlashRedirect, kNotFound, kMethodNotAllowed } kind;
    const Route* route = nullptr;
    std::string location;
    Values vars;
  };

  Decision Decide(const Request& r) const;

  std::vector<Route> routes_;
};

}  // namespace zarn::http
