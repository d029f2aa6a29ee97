/*
 * Splits URL text into components, resolves one URL against another and turns components back into
 * text. ParseURL cuts off the fragment, then ParseNoFragment takes scheme, query, authority and
 * path in turn, each step working on what the previous one left. Components are held decoded,
 * except opaque, raw_query and raw_path. SetEscapedPath sets path and raw_path together, and
 * EscapedPath encodes path afresh when raw_path doesn't match it. ResolveReference merges paths in
 * escaped form, so an encoded slash is not taken for a separator.
 */
#include "platform/golang/url.h"

#include "platform/golang/quote.h"
#include "platform/golang/url_escape.h"
#include "platform/golang/utf8.h"

namespace zarn::golang {
namespace {

using Mode = URLEncoding;

std::string Escape(std::string_view s, Mode mode) { return URLEscape(s, mode); }
Result<std::string> Unescape(std::string_view s, Mode mode) { return URLUnescape(s, mode); }

// The port includes its colon, and the digits may be missing: "", ":" and ":80" pass, while ":8a"
// and "80" fail.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Brackets and port stay in the result, so "[::1]:80" comes back whole; Hostname strips them.
Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with("[")) {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return std::unexpected(PlainError("missing ']' in host"));
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return std::unexpected(PlainError("invalid port " + Quote(colon_port) + " after host"));
    }
    // An IPv6 zone begins at an escaped percent sign and allows more escapes than the text around
    // it. "[fe80::1%25en0]:80" is decoded as "[fe80::1", "%25en0" and "]:80", which join to
    // "[fe80::1%en0]:80".
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      ZARN_ASSIGN_OR_RETURN(std::string h1, Unescape(host.substr(0, zone), Mode::kHost));
      ZARN_ASSIGN_OR_RETURN(std::string h2, Unescape(host.substr(zone, i - zone), Mode::kZone));
      ZARN_ASSIGN_OR_RETURN(std::string h3, Unescape(host.substr(i), Mode::kHost));
      return h1 + h2 + h3;
    }
  } else {
    size_t i = host.rfind(':');
    if (i != std::string_view::npos) {
      std::string_view colon_port = host.substr(i);
      if (!ValidOptionalPort(colon_port)) {
        return std::unexpected(PlainError("invalid port " + Quote(colon_port) + " after host"));
      }
    }
  }
  return Unescape(host, Mode::kHost);
}

// Checks the text before decoding, so characters outside this set must arrive percent-encoded. A
// '%' passes here whatever follows it; Unescape checks the hex digits afterwards.
bool ValidUserinfo(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    s.remove_prefix(n);
    if ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) continue;
    switch (r) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<void> ParseAuthority(std::string_view authority, URL& u) {
  // The last '@' ends the userinfo, which may itself contain one: "a@b@h" has user "a@b" and host
  // "h".
  size_t at = authority.rfind('@');
  std::string_view host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
  ZARN_ASSIGN_OR_RETURN(u.host, ParseHost(host_part));
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return std::unexpected(PlainError("net/url: invalid userinfo"));
  u.has_user = true;
  // The first colon separates the two, so "u:a:b" has password "a:b".
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    ZARN_ASSIGN_OR_RETURN(u.username, Unescape(userinfo, Mode::kUserPassword));
  } else {
    ZARN_ASSIGN_OR_RETURN(u.username, Unescape(userinfo.substr(0, colon), Mode::kUserPassword));
    ZARN_ASSIGN_OR_RETURN(u.password, Unescape(userinfo.substr(colon + 1), Mode::kUserPassword));
    // Set even for an empty password, so that "u:@h" prints its colon again.
    u.password_set = true;
  }
  return {};
}

Result<void> ParseNoFragment(std::string_view raw, URL& u) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7F) {
      return std::unexpected(PlainError("net/url: invalid control character in URL"));
    }
  }
  if (raw == "*") {
    u.path = "*";
    return {};
  }
  // The scheme: letters, then letters, digits, + - . up to a colon.
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme can't begin with one of these, so the whole text is left to be read as a path.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(PlainError("missing protocol scheme"));
      u.scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    // Reached by the first character that can't be part of a scheme; in "/a:b" the slash stops the
    // scan before the colon.
    break;
  }
  for (char& c : u.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  // The query goes first, so that a slash inside it can't be mistaken for the end of the
  // authority, and an opaque part ends before it.
  size_t q = rest.find('?');
  if (rest.ends_with("?") && q == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    // With a scheme but no leading slash, as in "mailto:joe", the rest is kept undecoded and path
    // stays empty.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return {};
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return std::unexpected(PlainError("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = "";
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    ZARN_TRY(ParseAuthority(authority, u));
  }
  return u.SetEscapedPath(rest);
}

// Go's validEncoded for paths: every byte is allowed in an escaped path (the sub-delimiters, ':'
// and '@', the brackets browsers leave alone, '%' of an escape, and what needs no escaping).
bool ValidEncodedPath(std::string_view s) {
  constexpr std::string_view kAllowed = "!$&'()*+,;=:@[]%";
  for (char c : s) {
    // A character that Escape returns as a single byte needs no escaping in a path.
    if (kAllowed.find(c) == std::string_view::npos &&
        Escape(std::string_view(&c, 1), Mode::kPath).size() != 1) {
      return false;
    }
  }
  return true;
}

// Go's resolvePath: the reference's path merged with the base's, dot segments removed.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    // What follows the base's last slash is replaced: "/a/b" with "c" gives "/a/c".
    size_t i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view() : base.substr(0, i + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  // A leading slash yields an empty first element, which clears first. "/a/../b" thus grows to
  // "//a", drops to "/" at the "..", and becomes "//b"; the doubled slash is cut at the end.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      // Nothing is left to remove, so extra ".." elements stop at the root.
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A final dot element stands for a directory and keeps its slash: "/a/b/.." gives "/a/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

Error URLError(std::string_view url, const Error& err) {
  return PlainError("parse " + Quote(url) + ": " + err.Text());
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  // In a bare "[::1]" the last colon is followed by "1]", which is no port, so the address stays
  // whole.
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.starts_with("[") && h.ends_with("]")) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

// raw_path is used only while it still decodes to path, so changing path alone makes a stale
// raw_path harmless here.
std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  // Escape would turn this into "%2A".
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

Result<void> URL::SetEscapedPath(std::string_view escaped) {
  ZARN_ASSIGN_OR_RETURN(std::string p, Unescape(escaped, Mode::kPath));
  path = std::move(p);
  // "/a%20b" equals the default escaping and leaves raw_path empty, whereas "/a!b" would be
  // escaped to "/a%21b" and is therefore kept.
  raw_path = Escape(path, Mode::kPath) == escaped ? "" : std::string(escaped);
  return {};
}

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  // The tests below must look at ref.scheme, since url.scheme may now be the base's.
  if (ref.scheme.empty()) url.scheme = scheme;
  // Resolved paths are validly escaped: setting them cannot fail.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.has_user) {
    (void)url.SetEscapedPath(ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.has_user = false;
    url.username.clear();
    url.password.clear();
    url.password_set = false;
    url.host.clear();
    url.path.clear();
    return url;
  }
  // An empty reference or a bare "#x" keeps the base's query; a bare "?" sets force_query and so
  // drops it.
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = raw_query;
    if (ref.fragment.empty()) url.fragment = fragment;
  }
  url.host = host;
  url.has_user = has_user;
  url.username = username;
  url.password = password;
  url.password_set = password_set;
  (void)url.SetEscapedPath(ResolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

std::string URL::UserString() const {
  if (!has_user) return "";
  std::string s = Escape(username, Mode::kUserPassword);
  if (password_set) s += ":" + Escape(password, Mode::kUserPassword);
  return s;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) {
        out += UserString();
        out += '@';
      }
      if (!host.empty()) out += Escape(host, Mode::kHost);
    }
    std::string escaped_path = EscapedPath();
    // Without this slash the path would run into the host name.
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A relative path such as "a:b" would be read back with "a" as its scheme, so it prints as
      // "./a:b".
      std::string_view segment = std::string_view(escaped_path).substr(0, escaped_path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += Escape(fragment, Mode::kFragment);
  }
  return out;
}

Result<URL> ParseURL(std::string_view raw) {
  URL u;
  size_t hash = raw.find('#');
  std::string_view main = raw.substr(0, hash);
  if (auto r = ParseNoFragment(main, u); !r) return std::unexpected(URLError(main, r.error()));
  if (hash == std::string_view::npos) return u;
  std::string_view frag = raw.substr(hash + 1);
  if (frag.empty()) return u;
  auto f = Unescape(frag, Mode::kFragment);
  if (!f) return std::unexpected(URLError(raw, f.error()));
  u.fragment = *f;
  return u;
}

}  // namespace zarn::golang
