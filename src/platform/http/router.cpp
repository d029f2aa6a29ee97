/*
 * Matches a request's method and path against an ordered list of routes and either runs the
 * handler or answers itself. Handle parses a pattern into segments and a trailing-slash flag;
 * Decide splits the request path with the same SplitPath, so both sides compare piece by piece.
 * Serve turns the Decision into a handler call, a redirect or an error. A Decision points into
 * routes_, so adding a route while one is in use could leave that pointer dangling.
 */
#include "platform/http/router.h"

#include "platform/golang/quote.h"

namespace zarn::http {
namespace {

// "{}" is too short to count as a variable, so Handle refuses it as a stray brace.
bool IsVariable(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Splits "/a/b/" into {"a","b"} and reports the trailing slash. "/" is no segment and no
// trailing slash.
std::vector<std::string_view> SplitPath(std::string_view path, bool* trailing_slash) {
  // The segments are views into the storage behind path, which must outlive them. The first
  // character is dropped unchecked, and substr(1) throws on an empty path.
  std::vector<std::string_view> segments;
  std::string_view rest = path.substr(1);
  *trailing_slash = !rest.empty() && rest.back() == '/';
  if (*trailing_slash) rest.remove_suffix(1);
  if (rest.empty()) return segments;
  while (true) {
    size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return segments;
}

// Location headers carry no raw non-ASCII bytes.
std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 0x80 up compare as such and the shift gives an index of 0 to 15:
  // byte 0xC3 becomes "%c3".
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string WithQuery(const Request& r, std::string location) {
  if (r.has_query()) {
    location.push_back('?');
    location.append(r.raw_query());
  }
  return HexEscapeNonASCII(location);
}

}  // namespace

Result<void> Router::Handle(std::string method, std::string_view pattern, std::string name,
                            Handler handler) {
  if (method.empty()) return std::unexpected(Errorf("route {}: empty method", name));
  if (pattern.empty() || pattern.front() != '/') {
    return std::unexpected(
        Errorf("route {}: pattern {} does not start with /", name, golang::Quote(pattern)));
  }
  Route route;
  route.method = std::move(method);
  route.pattern = std::string(pattern);
  route.name = std::move(name);
  route.handler = std::move(handler);
  for (auto segment : SplitPath(pattern, &route.trailing_slash)) {
    // "{a}{b}" passes IsVariable because of its outer braces; the search of its inside, "a}{b", is
    // what refuses it.
    bool braces = segment.find_first_of("{}") != std::string_view::npos;
    if (segment.empty() || (braces && !IsVariable(segment)) ||
        (IsVariable(segment) &&
         segment.substr(1, segment.size() - 2).find_first_of("{}/") != std::string_view::npos)) {
      return std::unexpected(
          Errorf("route {}: malformed pattern {}", route.name, golang::Quote(pattern)));
    }
    route.segments.emplace_back(segment);
  }
  // Stored only once every segment has passed, so a refused pattern leaves the table unchanged.
  routes_.push_back(std::move(route));
  return {};
}

Router::Decision Router::Decide(const Request& r) const {
  std::string clean = CleanPath(r.path());
  if (clean != r.path()) {
    return {Decision::kCleanRedirect, nullptr, WithQuery(r, EscapePath(clean)), {}};
  }
  bool trailing_slash = false;
  auto segments = SplitPath(r.path(), &trailing_slash);
  bool method_mismatch = false;
  for (const auto& route : routes_) {
    // Equal counts also keep the index below valid for both lists.
    if (route.segments.size() != segments.size()) continue;
    // The root pattern matches only the root path.
    if (route.segments.empty() && route.trailing_slash != trailing_slash) continue;
    // Fresh for each route, so values captured by a failed match are dropped.
    Values vars;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      const std::string& want = route.segments[i];
      if (IsVariable(want)) {
        vars.emplace_back(want.substr(1, want.size() - 2), std::string(segments[i]));
      } else {
        match = want == segments[i];
      }
    }
    if (!match) continue;
    // Tested before the slash: GET "/a/" against a lone POST "/a" gives 405, not a redirect. The
    // scan goes on, since a later route may have the method.
    if (route.method != r.method()) {
      method_mismatch = true;
      continue;
    }
    // The first match decides, even if a later route has the exact slash form.
    if (route.trailing_slash != trailing_slash) {
      std::string path = r.path();
      if (trailing_slash) {
        path.pop_back();
      } else {
        path.push_back('/');
      }
      return {Decision::kSlashRedirect, &route, WithQuery(r, EscapePath(path)), {}};
    }
    return {Decision::kRoute, &route, {}, std::move(vars)};
  }
  return {method_mismatch ? Decision::kMethodNotAllowed : Decision::kNotFound, nullptr, {}, {}};
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  Decision d = Decide(r);
  switch (d.kind) {
    case Decision::kRoute:
      r.SetVars(std::move(d.vars));
      d.route->handler(w, r);
      return;
    case Decision::kCleanRedirect:
      w.header().Set("Location", d.location);
      w.WriteHeader(301);
      return;
    case Decision::kSlashRedirect: {
      w.header().Set("Location", d.location);
      // Read before the type is set below, since the body is written only if no type was there
      // beforehand.
      bool had_type = w.header().Has("Content-Type");
      if (!had_type && (r.method() == "GET" || r.method() == "HEAD")) {
        w.header().Set("Content-Type", "text/html; charset=utf-8");
      }
      w.WriteHeader(301);
      if (!had_type && r.method() == "GET") {
        w.Write("<a href=\"" + HTMLEscape(d.location) + "\">Moved Permanently</a>.\n\n");
      }
      return;
    }
    case Decision::kMethodNotAllowed:
      w.WriteHeader(405);
      return;
    case Decision::kNotFound:
      WriteError(w, "404 page not found", 404);
      return;
  }
}

}  // namespace zarn::http
