/*
 * Turns a dynamic value into compact JSON in one recursive pass, and lays such text out again with
 * line breaks. Marshal runs a fresh Encoder, which appends to one output string and counts open
 * containers so that cycles and too deep data end in an error; MarshalIndent passes the result to
 * Indent, which works on the text alone. ReplaceObjectsByJSON first searches the value and takes
 * the detour through text and back only when there is something to replace.
 */
#include "platform/json/marshal.h"

#include <string_view>
#include <unordered_set>

#include "platform/golang/base64.h"
#include "platform/json/unmarshal.h"
#include "platform/json/writer.h"

namespace zarn::json {
namespace {

using value::Kind;
using value::Value;

// encoding/json starts remembering the maps and lists on the current path once this many are
// open, and fails when one comes round again.
constexpr int kStartDetectingCyclesAfter = 1000;
// Deeper data without a cycle is refused (see the header).
constexpr int kMaxNesting = 10000;

class Encoder {
 public:
  // A pointer in front counts as one open level, so cycle detection starts one container earlier.
  Encoder(bool escape_html, bool via_pointer) : html_(escape_html), level_(via_pointer ? 1 : 0) {}

  Result<void> Encode(const Value& v) {
    switch (v.kind()) {
      case Kind::kNil:
        out_ += "null";
        return {};
      case Kind::kBool:
        out_ += v.AsBool() ? "true" : "false";
        return {};
      case Kind::kInt:
      case Kind::kInt64:
        out_ += std::to_string(v.AsInt());
        return {};
      case Kind::kUint64:
        out_ += std::to_string(v.AsUint64());
        return {};
      case Kind::kFloat64: {
        ZARN_ASSIGN_OR_RETURN(std::string s, FormatNumber(v.AsFloat()));
        out_ += s;
        return {};
      }
      case Kind::kString:
        out_ += Quote(v.AsString(), html_);
        return {};
      case Kind::kList: {
        const auto& l = v.AsList();
        if (!l || l->nil) {
          out_ += "null";
          return {};
        }
        // Bytes are written as one string and open no level, so this comes before Enter and the
        // element loop.
        if (value::IsByteList(v)) {
          out_ += '"' + golang::Base64Encode(value::ByteListBytes(v)) + '"';
          return {};
        }
        ZARN_TRY(Enter(l.get(), v));
        out_ += '[';
        bool first = true;
        for (const Value& item : l->items) {
          if (!first) out_ += ',';
          first = false;
          ZARN_TRY(Encode(item));
        }
        out_ += ']';
        Leave(l.get());
        return {};
      }
      case Kind::kMap: {
        const auto& m = v.AsMap();
        if (!m) {
          out_ += "null";
          return {};
        }
        ZARN_TRY(Enter(m.get(), v));
        out_ += '{';
        bool first = true;
        for (const auto& [k, item] : m->items) {
          if (!first) out_ += ',';
          first = false;
          out_ += Quote(k, html_);
          out_ += ':';
          ZARN_TRY(Encode(item));
        }
        out_ += '}';
        Leave(m.get());
        return {};
      }
      case Kind::kAnyMap:
        return std::unexpected(Errorf("json: unsupported type: {}", v.GoTypeName()));
      case Kind::kObject: {
        const auto* m = dynamic_cast<const Marshaler*>(v.AsObject().get());
        if (!m) return std::unexpected(Errorf("json: unsupported type: {}", v.GoTypeName()));
        // The object's text goes in as it stands, so it has to honour html_ itself.
        ZARN_ASSIGN_OR_RETURN(std::string s, m->MarshalJSON(html_));
        out_ += s;
        return {};
      }
    }
    return {};
  }

  std::string Take() { return std::move(out_); }

 private:
  // Counts a container in. Up to level 1000 nothing is remembered; from 1001 on its address must
  // be new on the current path. A map holding only itself is stored at level 1001 and found again
  // at 1002.
  Result<void> Enter(const void* p, const Value& v) {
    if (level_ >= kMaxNesting) {
      return std::unexpected(Errorf("json: unsupported value: nested deeper than {}", kMaxNesting));
    }
    if (++level_ > kStartDetectingCyclesAfter && !seen_.insert(p).second) {
      return std::unexpected(
          Errorf("json: unsupported value: encountered a cycle via {}", v.GoTypeName()));
    }
    return {};
  }

  void Leave(const void* p) {
    // Compares the level before lowering it, so the test matches the one in Enter. Erasing lets
    // the same container appear again beside its first place without counting as a cycle.
    if (level_-- > kStartDetectingCyclesAfter) seen_.erase(p);
  }

  bool html_;
  std::string out_;
  int level_;  // maps, lists and pointers open, as encoding/json counts them
  std::unordered_set<const void*> seen_;
};

}  // namespace

std::string Indent(std::string_view src, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  bool need_indent = false;  // after an opening bracket, before its first element
  auto newline = [&]() {
    out.push_back('\n');
    for (int i = 0; i < depth; ++i) out += indent;
  };
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    // Strings are copied whole, so brackets, commas and blanks inside them are not taken for
    // structure.
    if (c == '"') {
      if (need_indent) {
        need_indent = false;
        newline();
      }
      // A backslash skips the byte after it, so an escaped quote does not end the string.
      size_t j = i + 1;
      while (j < src.size() && src[j] != '"') j += src[j] == '\\' ? 2 : 1;
      out.append(src.substr(i, j - i + 1));
      i = j;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      newline();
    }
    switch (c) {
      case '{':
      case '[':
        out.push_back(c);
        ++depth;
        // The line break waits for the next token: for {"a":[]} one follows "{" before the key,
        // while "]" finds the flag still set and closes at once as "[]".
        need_indent = true;
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // Lowered before the break so that the closing bracket lines up with the line that opened
        // it.
        --depth;
        if (need_indent) {
          need_indent = false;  // empty: no newline inside
        } else {
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

// Whether any host object or nil slice (whose JSON is null, not []) is reachable. A container
// met again on the current path adds nothing new, which keeps self-containing values finite
// here.
bool HasObjects(const Value& v, std::unordered_set<const void*>& path) {
  // Erasing after the visit limits the set to the current path, so a container shared by two
  // branches is searched in both.
  auto walk = [&](const void* p, auto&& each) {
    if (p == nullptr || !path.insert(p).second) return false;
    bool found = each();
    path.erase(p);
    return found;
  };
  switch (v.kind()) {
    case Kind::kObject:
      return true;
    case Kind::kList:
      if (v.AsList() && v.AsList()->nil) return true;
      return walk(v.AsList().get(), [&] {
        for (const Value& item : v.AsList()->items) {
          if (HasObjects(item, path)) return true;
        }
        return false;
      });
    case Kind::kMap:
      return walk(v.AsMap().get(), [&] {
        for (const auto& [k, item] : v.AsMap()->items) {
          if (HasObjects(item, path)) return true;
        }
        return false;
      });
    default:
      return false;
  }
}

}  // namespace

Result<std::string> Marshal(const Value& v, bool escape_html, bool via_pointer) {
  Encoder e(escape_html, via_pointer);
  ZARN_TRY(e.Encode(v));
  return e.Take();
}

Result<std::string> MarshalIndent(const Value& v) {
  ZARN_ASSIGN_OR_RETURN(std::string compact, Marshal(v, true));
  return Indent(compact, "  ");
}

Result<Value> ReplaceObjectsByJSON(const Value& v) {
  std::unordered_set<const void*> path;
  if (!HasObjects(v, path)) return v;
  // Everything goes through the text, not just the objects: an integer elsewhere in v comes back
  // as float64 and a byte list as a base64 string. HTML escapes would be undone by the decoding
  // anyway, so they are left off.
  ZARN_ASSIGN_OR_RETURN(std::string text, Marshal(v, false));
  Decoded d = Unmarshal(text);
  if (d.error) return std::unexpected(d.error);
  return d.value;
}

}  // namespace zarn::json
