/*
 * Gives templates a chart's extra files as a map-like object with methods, and matches paths
 * against globs. Files::Make builds the object, MethodSignature describes a method to the template
 * engine, and CallMethod carries it out. For a glob, pattern and name are decoded to runes,
 * ParseGlob turns the pattern into a list of pieces, and MatchPieces tries them by backtracking.
 * The object holds views of the file texts: Glob passes the same views on to a new Files, while
 * the other results are built as fresh values.
 */
#include "platform/helm/chart/files.h"

#include <utility>

#include "platform/golang/base64.h"
#include "platform/golang/path.h"
#include "platform/golang/utf8.h"
#include "platform/tmpl/funcs/helm.h"

namespace zarn::helm {
namespace {

using value::Value;

// A compiled glob: a sequence of pieces matched against runes of the name.
struct GlobPiece {
  // kAny is '*', which stops at '/', and kSuper is '**', which does not. A field noted for one
  // kind stays empty in the others.
  enum class Kind { kLiteral, kAny, kSuper, kSingle, kClass, kAlt } kind;
  std::u32string text;                                // kLiteral
  std::vector<std::pair<char32_t, char32_t>> ranges;  // kClass
  bool negated = false;                               // kClass
  std::vector<std::vector<GlobPiece>> alternatives;   // kAlt
};

// Working in runes lets '?' or a class consume a whole multi-byte character instead of one byte of
// it.
std::u32string Runes(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = golang::DecodeRune(s.substr(i));
    out.push_back(r);
    i += n;
  }
  return out;
}

// Parses runes [pos, end) until an unmatched terminator of an alternative (',' or '}') when
// in_alt. Returns false on a syntax error.
bool ParseGlob(const std::u32string& p, size_t& pos, bool in_alt, std::vector<GlobPiece>& out) {
  // Neighbouring plain characters share one piece: "ab*" gives the literal "ab" followed by a
  // kAny.
  auto literal = [&](char32_t c) {
    if (out.empty() || out.back().kind != GlobPiece::Kind::kLiteral) {
      out.push_back(GlobPiece{GlobPiece::Kind::kLiteral, {}, {}, false, {}});
    }
    out.back().text.push_back(c);
  };
  while (pos < p.size()) {
    char32_t c = p[pos];
    // The terminator is left unread so that the '{' case below can tell ',' from '}'. At top level
    // both characters are plain literals.
    if (in_alt && (c == ',' || c == '}')) return true;
    ++pos;
    switch (c) {
      case '\\':
        // A backslash at the very end has nothing to quote, which makes the pattern malformed.
        if (pos >= p.size()) return false;
        literal(p[pos++]);
        break;
      case '*':
        if (pos < p.size() && p[pos] == '*') {
          ++pos;
          out.push_back(GlobPiece{GlobPiece::Kind::kSuper, {}, {}, false, {}});
        } else {
          out.push_back(GlobPiece{GlobPiece::Kind::kAny, {}, {}, false, {}});
        }
        break;
      case '?':
        out.push_back(GlobPiece{GlobPiece::Kind::kSingle, {}, {}, false, {}});
        break;
      case '[': {
        GlobPiece cls{GlobPiece::Kind::kClass, {}, {}, false, {}};
        if (pos < p.size() && p[pos] == '!') {
          cls.negated = true;
          ++pos;
        }
        bool closed = false;
        while (pos < p.size()) {
          char32_t lo = p[pos++];
          if (lo == ']') {
            closed = true;
            break;
          }
          // "a-z" becomes one range, while a '-' right before ']' is a plain member: "[a-]" holds
          // 'a' and '-', each as a range with equal ends.
          if (pos + 1 < p.size() && p[pos] == '-' && p[pos + 1] != ']') {
            cls.ranges.emplace_back(lo, p[pos + 1]);
            pos += 2;
          } else {
            cls.ranges.emplace_back(lo, lo);
          }
        }
        if (!closed) return false;
        out.push_back(std::move(cls));
        break;
      }
      case '{': {
        GlobPiece alt{GlobPiece::Kind::kAlt, {}, {}, false, {}};
        // Each round reads one branch and then its terminator. For "{a,b}c" the first round stops
        // at ',' with branch "a", the second at '}' with branch "b", and "c" is left to the outer
        // loop.
        while (true) {
          std::vector<GlobPiece> branch;
          if (!ParseGlob(p, pos, true, branch)) return false;
          alt.alternatives.push_back(std::move(branch));
          if (pos >= p.size()) return false;
          if (p[pos++] == '}') break;
        }
        out.push_back(std::move(alt));
        break;
      }
      default:
        literal(c);
    }
  }
  // Reaching the end of the pattern is success only at top level; inside braces it means that the
  // '}' never came.
  return !in_alt;
}

// Matches the pieces from pi on against the name from ni on. Both must run out together, so a glob
// has to cover the whole name. ni must not exceed name.size(), because name.compare throws beyond
// it; each step here advances only over characters it has matched.
bool MatchPieces(const std::vector<GlobPiece>& pieces, size_t pi, const std::u32string& name,
                 size_t ni) {
  if (pi == pieces.size()) return ni == name.size();
  const GlobPiece& g = pieces[pi];
  switch (g.kind) {
    case GlobPiece::Kind::kLiteral:
      if (name.compare(ni, g.text.size(), g.text) != 0) return false;
      return MatchPieces(pieces, pi + 1, name, ni + g.text.size());
    case GlobPiece::Kind::kSingle:
      if (ni >= name.size() || name[ni] == '/') return false;
      return MatchPieces(pieces, pi + 1, name, ni + 1);
    case GlobPiece::Kind::kClass: {
      if (ni >= name.size()) return false;
      bool in = false;
      for (auto [lo, hi] : g.ranges) in = in || (name[ni] >= lo && name[ni] <= hi);
      // Rejects a plain class without a hit and a negated class with one. Unlike '?', a class
      // makes no exception for '/'.
      if (in == g.negated) return false;
      return MatchPieces(pieces, pi + 1, name, ni + 1);
    }
    case GlobPiece::Kind::kAny:
    case GlobPiece::Kind::kSuper:
      // Tries the shortest run first, starting with the empty one, and lengthens it until the rest
      // matches. "*.yaml" on "a.yaml" fails with end 0 and matches with end 1. On "x/a.yaml" the
      // run would have to cross the '/' at index 1, so kAny gives up there and kSuper goes on.
      for (size_t end = ni;; ++end) {
        if (MatchPieces(pieces, pi + 1, name, end)) return true;
        if (end >= name.size()) return false;
        if (g.kind == GlobPiece::Kind::kAny && name[end] == '/') return false;
      }
    case GlobPiece::Kind::kAlt:
      for (const auto& branch : g.alternatives) {
        // Splice the branch in front of the rest of the pattern.
        std::vector<GlobPiece> joined = branch;
        // Matching the branch together with the remainder lets a later mismatch fall back to the
        // next branch: "{a,ab}c" on "abc" fails as "ac" and then matches as "abc".
        joined.insert(joined.end(), pieces.begin() + static_cast<long>(pi) + 1, pieces.end());
        if (MatchPieces(joined, 0, name, ni)) return true;
      }
      return false;
  }
  return false;
}

std::string Join(const std::vector<std::string>& xs, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) out += sep;
    out += xs[i];
  }
  return out;
}

Value ByteList(std::string_view data) {
  std::vector<Value> items;
  items.reserve(data.size());
  // The loop variable is unsigned so that bytes above 127 stay positive: 0xC3 becomes 195.
  for (unsigned char b : data) items.push_back(Value::Int(b));
  return Value::NewList(std::move(items), "uint8");
}

// {base name: text} as Helm's toYaml writes it. Go fills the map in random order, so files of
// one base name replace each other unpredictably there; here the last path in sort order wins.
std::string BaseNameYaml(const std::map<std::string, std::string_view>& files, bool encode) {
  Value m = Value::NewMap("string");
  for (const auto& [name, data] : files) {
    m.AsMap()->items[golang::PathBase(name)] =
        Value(encode ? golang::Base64Encode(data) : std::string(data));
  }
  return tmpl::HelmToYaml(m);
}

}  // namespace

// Whether the result is nullopt depends on the pattern alone, which lets CallMethod test a pattern
// once with an empty name.
std::optional<bool> FilesGlobMatch(std::string_view pattern, std::string_view name) {
  std::u32string p = Runes(pattern);
  size_t pos = 0;
  std::vector<GlobPiece> pieces;
  if (!ParseGlob(p, pos, false, pieces)) return std::nullopt;
  return MatchPieces(pieces, 0, Runes(name), 0);
}

Value Files::Make(const std::vector<File>& files) {
  std::map<std::string, std::string_view> m;
  for (const auto& f : files) m[f.name] = f.data;
  return Value(std::shared_ptr<value::Object>(std::make_shared<Files>(std::move(m))));
}

std::string Files::Format() const {
  // Go prints map[string][]byte as map[name:[104 105] ...].
  std::vector<std::string> entries;
  for (const auto& [name, data] : files_) {
    std::vector<std::string> bytes;
    for (unsigned char b : data) bytes.push_back(std::to_string(b));
    entries.push_back(name + ":[" + Join(bytes, " ") + "]");
  }
  return "map[" + Join(entries, " ") + "]";
}

// The names and argument counts here must stay in step with CallMethod, which reads args.at(0) for
// the four methods that take a string.
std::optional<tmpl::Signature> Files::MethodSignature(std::string_view name) const {
  tmpl::Signature sig;
  if (name == "Get" || name == "GetBytes" || name == "Glob" || name == "Lines") {
    sig.params = {tmpl::GoType::String()};
  } else if (name != "AsConfig" && name != "AsSecrets") {
    return std::nullopt;
  }
  if (name == "GetBytes")
    sig.result = tmpl::GoType::Slice("uint8");
  else if (name == "Glob")
    sig.result = tmpl::GoType::Object("engine.files");
  else if (name == "Lines")
    sig.result = tmpl::GoType::Slice("string");
  else
    sig.result = tmpl::GoType::String();
  return sig;
}

Result<Value> Files::CallMethod(const std::string& name, const std::vector<Value>& args) {
  if (name == "AsConfig") return Value(BaseNameYaml(files_, false));
  if (name == "AsSecrets") return Value(BaseNameYaml(files_, true));
  // The two methods without arguments have to be answered before this line, as at(0) throws on an
  // empty list. A name not handled by the branches below ends up in the Glob code.
  const std::string& arg = args.at(0).AsString();
  auto it = files_.find(arg);
  if (name == "Get") return Value(it == files_.end() ? std::string() : std::string(it->second));
  if (name == "GetBytes") return ByteList(it == files_.end() ? std::string_view() : it->second);
  if (name == "Lines") {
    if (it == files_.end()) return Value::NewList({}, "string");
    std::string_view s = it->second;
    if (s.empty()) {
      // Go indexes s[len(s)-1] of the empty text and the call panics.
      return std::unexpected(PlainError("runtime error: index out of range [-1]"));
    }
    // Only one final newline is dropped: "a\nb\n" gives "a" and "b", while "a\n\n" gives "a" and
    // an empty line.
    if (s.back() == '\n') s.remove_suffix(1);
    std::vector<Value> lines;
    size_t start = 0;
    while (true) {
      size_t nl = s.find('\n', start);
      // On the last line nl is npos, and substr cuts the oversized count to what is left.
      lines.push_back(Value(std::string(s.substr(start, nl - start))));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    return Value::NewList(std::move(lines), "string");
  }
  // Glob
  std::map<std::string, std::string_view> matched;
  // Testing the syntax first means the result in the loop is dereferenced only for a well-formed
  // pattern; a malformed one keeps every file.
  bool bad = !FilesGlobMatch(arg, "").has_value();
  for (const auto& [file, data] : files_) {
    if (bad || *FilesGlobMatch(arg, file)) matched[file] = data;
  }
  return Value(std::shared_ptr<value::Object>(std::make_shared<Files>(std::move(matched))));
}

const std::string* Files::MapElemType() const {
  // The string is static because the caller receives a pointer to it.
  static const std::string kBytes = "[]uint8";
  return &kBytes;
}

std::vector<std::string> Files::MapKeys() const {
  std::vector<std::string> keys;
  keys.reserve(files_.size());
  for (const auto& [name, data] : files_) keys.push_back(name);
  return keys;
}

// An absent key is reported as nullopt, whereas GetBytes answers an empty list for it.
std::optional<Value> Files::MapIndex(const std::string& key) const {
  auto it = files_.find(key);
  if (it == files_.end()) return std::nullopt;
  return ByteList(it->second);
}

// Go's encoding/json writes []byte as base64 text, so a file holding "hi" appears as "aGk=".
Result<std::string> Files::MarshalJSON(bool escape_html) const {
  Value m = Value::NewMap("[]uint8");
  for (const auto& [name, data] : files_) {
    m.AsMap()->items[name] = Value(golang::Base64Encode(data));
  }
  return json::Marshal(m, escape_html);
}

}  // namespace zarn::helm
