#include "platform/http/request_head.h"

#include <array>
#include <vector>

#include "platform/golang/strings.h"

namespace zarn::http {
namespace {

HeadRefusal Refuse(std::string_view detail = {}) {
  std::string text = "Bad Request";
  if (!detail.empty()) text += ": " + std::string(detail);
  return {400, text, "400 " + text};
}

// tchar of RFC 9110.
constexpr std::array<bool, 256> kTokenByte = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Bytes Go allows in a Host value.
constexpr std::array<bool, 256> kHostByte = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!$%&()*+,-.:;=['_~]")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!kTokenByte[c]) return false;
  }
  return true;
}

// Field values: visible bytes, obs-text, space and tab; no other control byte (NUL, CR, LF, DEL).
bool IsFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated list `value` holds `token` (case-insensitive).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (golang::EqualFoldASCII(TrimOWS(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Content-Length as Go reads it: decimal digits only, below 2^63.
std::optional<uint64_t> ParseLength(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_C(1) << 63) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n >= (UINT64_C(1) << 63)) return std::nullopt;
  }
  return n;
}

// Methods the request loop below us dispatches.
bool IsKnownMethod(std::string_view m) {
  for (std::string_view k :
       {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"}) {
    if (m == k) return true;
  }
  return false;
}

// Splits the head into lines without their CRLF or LF; the blank last line is dropped.
std::vector<std::string_view> Lines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

std::string HeadRefusal::Answer() const {
  return "HTTP/1.1 " + std::to_string(status) + " " + status_text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

HeadRefusal HeadTooLarge() {
  return {431, "Request Header Fields Too Large", "431 Request Header Fields Too Large"};
}

std::optional<size_t> FindHeadEnd(std::string_view data, size_t from) {
  // The blank line is an LF followed by LF or CRLF; such an LF may lie up to two bytes before
  // `from`.
  size_t i = from > 2 ? from - 2 : 0;
  while ((i = data.find('\n', i)) != std::string_view::npos) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
    ++i;
  }
  return std::nullopt;
}

std::variant<RequestHead, HeadRefusal> ParseRequestHead(std::string_view head) {
  std::vector<std::string_view> lines = Lines(head);
  if (lines.empty()) return Refuse();
  RequestHead r;

  // Request line: method SP target SP version, nothing more.
  std::string_view line = lines[0];
  if (line.size() > kMaxRequestLine) return HeadRefusal{414, "URI Too Long", "414 URI Too Long"};
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Refuse();
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return Refuse();
  for (unsigned char c : target) {
    if (c <= ' ' || c == 0x7f) return Refuse();
  }
  // HTTP/d.d, as Go reads it; any other major version is not ours to serve.
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return Refuse();
  }
  if (version[5] != '1') {
    return HeadRefusal{505, "HTTP Version Not Supported: unsupported protocol version",
                       "505 HTTP Version Not Supported: unsupported protocol version"};
  }
  if (!IsKnownMethod(method)) return Refuse();
  r.method = std::string(method);
  r.target = std::string(target);
  r.minor_version = version[7] - '0';
  bool http11 = r.minor_version >= 1;

  // Header fields. Syntax first, then the fields that frame the message, then names and values,
  // in the order Go checks them, so that a request with several faults gets Go's answer.
  struct Field {
    std::string_view name;
    std::string_view value;
  };
  std::vector<Field> fields;
  for (size_t i = 1; i < lines.size(); ++i) {
    line = lines[i];
    if (line.size() > kMaxHeaderLine) return Refuse();
    // A line starting with white space continues the previous one (obs-fold), which RFC 9112
    // lets a server refuse; a first header line cannot continue anything.
    if (line.front() == ' ' || line.front() == '\t') return Refuse();
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Refuse();
    fields.push_back({line.substr(0, colon), TrimOWS(line.substr(colon + 1))});
  }
  auto values = [&](std::string_view name) {
    std::vector<std::string_view> out;
    for (const auto& f : fields) {
      if (golang::EqualFoldASCII(f.name, name)) out.push_back(f.value);
    }
    return out;
  };

  auto hosts = values("Host");
  if (hosts.size() > 1) return Refuse();

  auto codings = values("Transfer-Encoding");
  auto lengths = values("Content-Length");
  bool chunked = false;
  // HTTP/1.0 has no transfer codings: the field is ignored there.
  if (!codings.empty() && http11) {
    // Only "chunked" alone is implemented; any other coding or list would leave the body's end
    // unknown.
    if (codings.size() != 1 || !golang::EqualFoldASCII(codings[0], "chunked")) {
      return HeadRefusal{501, "Not Implemented", "Unsupported transfer encoding"};
    }
    chunked = true;
  }
  if (chunked) {
    r.framing.kind = BodyFraming::Kind::kChunked;
    // Both framings sent: the coding wins, and the connection is not trusted further.
    if (!lengths.empty()) r.close = true;
  } else if (!lengths.empty()) {
    for (auto l : lengths) {
      if (l != lengths[0]) return Refuse();
    }
    auto n = ParseLength(lengths[0]);
    if (!n) return Refuse();
    if (*n > 0) r.framing = {BodyFraming::Kind::kLength, *n};
  }

  if (http11 && hosts.empty()) return Refuse("missing required Host header");
  if (hosts.size() == 1) {
    for (unsigned char c : hosts[0]) {
      if (!kHostByte[c]) return Refuse("malformed Host header");
    }
  }
  for (const auto& f : fields) {
    if (!IsToken(f.name)) return Refuse("invalid header name");
  }
  for (const auto& f : fields) {
    if (!IsFieldValue(f.value)) return Refuse("invalid header value");
  }

  for (const auto& f : fields) {
    if (golang::EqualFoldASCII(f.name, "Transfer-Encoding") && http11) continue;
    if (chunked && golang::EqualFoldASCII(f.name, "Content-Length")) continue;
    r.headers.Add(f.name, f.value);
  }
  std::string connection = r.headers.Get("Connection");
  if (http11 ? HasToken(connection, "close") : !HasToken(connection, "keep-alive")) r.close = true;
  return r;
}

}  // namespace zarn::http
