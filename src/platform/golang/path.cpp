#include "platform/golang/path.h"

#include <optional>

#include "platform/golang/utf8.h"

namespace zarn::golang {

std::string PathClean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out = rooted ? "/" : "";
  // Where ".." may no longer remove an element: after the root, or after leading ".."s.
  size_t floor = out.size();
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        size_t cut = out.rfind('/');
        out.resize(cut == std::string::npos || cut < floor ? floor : cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
    out.append(elem);
  }
  return out.empty() ? "." : out;
}

std::string PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (size_t i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  return p.empty() ? "/" : std::string(p);
}

std::string PathDir(std::string_view p) {
  size_t i = p.rfind('/');
  return PathClean(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}

std::string PathExt(std::string_view p) {
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool PathIsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

namespace {

Error BadPattern() { return PlainError(std::string(kErrBadPattern)); }

// Splits off the next chunk of the pattern: the stars before it (whether there were any) and the
// text up to the next star outside a bracket.
struct Chunk {
  bool star = false;
  std::string_view text;
};

Chunk NextChunk(std::string_view& pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char ch = pattern[i];
    if (ch == '\\') {
      if (i + 1 < pattern.size()) ++i;  // a trailing backslash is reported when matching
    } else if (ch == '[') {
      in_range = true;
    } else if (ch == ']') {
      in_range = false;
    } else if (ch == '*' && !in_range) {
      break;
    }
  }
  c.text = pattern.substr(0, i);
  pattern.remove_prefix(i);
  return c;
}

// One rune of a bracket range, possibly quoted by a backslash. Fails on an empty rest, on '-' or
// ']' where a rune must stand, on invalid UTF-8, and when nothing follows the rune.
Result<char32_t> RangeRune(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return std::unexpected(BadPattern());
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return std::unexpected(BadPattern());
  }
  auto [r, n] = DecodeRune(chunk);
  chunk.remove_prefix(n);
  if ((r == kRuneError && n == 1) || chunk.empty()) return std::unexpected(BadPattern());
  return r;
}

// Matches a star-free chunk at the start of s: the rest of s when it matches, nullopt when not.
// The whole chunk is read even after a mismatch, so that a malformed chunk always fails.
Result<std::optional<std::string_view>> MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rr, n] = DecodeRune(s);
          r = rr;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = !chunk.empty() && chunk[0] == '^';
        if (negated) chunk.remove_prefix(1);
        bool match = false;
        for (int ranges = 0;; ++ranges) {
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          ZARN_ASSIGN_OR_RETURN(char32_t lo, RangeRune(chunk));
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            ZARN_ASSIGN_OR_RETURN(hi, RangeRune(chunk));
          }
          if (lo <= r && r <= hi) match = true;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(DecodeRune(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return std::unexpected(BadPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return std::optional<std::string_view>();
  return std::optional<std::string_view>(s);
}

}  // namespace

Result<bool> PathMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = NextChunk(pattern);
    if (c.star && c.text.empty()) {
      // A trailing star takes the rest of the name unless it has a slash.
      return name.find('/') == std::string_view::npos;
    }
    ZARN_ASSIGN_OR_RETURN(std::optional<std::string_view> rest, MatchChunk(c.text, name));
    // The last chunk must take the whole name.
    if (rest && (rest->empty() || !pattern.empty())) {
      name = *rest;
      continue;
    }
    bool advanced = false;
    if (c.star) {
      // Let the star take one more byte at a time, never a slash.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        ZARN_ASSIGN_OR_RETURN(std::optional<std::string_view> t,
                              MatchChunk(c.text, name.substr(i + 1)));
        if (t) {
          if (pattern.empty() && !t->empty()) continue;
          name = *t;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // No match; the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      Chunk rest_chunk = NextChunk(pattern);
      ZARN_TRY(MatchChunk(rest_chunk.text, ""));
    }
    return false;
  }
  return name.empty();
}

}  // namespace zarn::golang
