/*
 * Turns a template value into TOML text by walking it recursively. TypeOf first sorts values into
 * scalars, arrays and tables, and that choice decides whether Encoder writes a "key = value" line,
 * a [table] header or [[table]] headers. Encode, Table and Map call each other with a growing key
 * path, while Element writes what stands to the right of an equals sign, nested maps included.
 * Failures anywhere in the walk are thrown as EncodeError and become an error result in
 * EncodeTOML.
 */
#include "platform/tmpl/funcs/toml_encode.h"

#include <cmath>
#include <vector>

#include "platform/golang/strconv_float.h"
#include "platform/golang/time_instant.h"
#include "platform/json/marshal.h"
#include "platform/json/unmarshal.h"
#include "platform/tmpl/funcs/time_value.h"

namespace zarn::tmpl::funcs {
namespace {

using value::Kind;
using value::Value;

// The shape a value takes in TOML. kNone is nil, which has no TOML form: map entries holding it
// are skipped, and list elements holding it are an error.
enum class TomlType { kNone, kScalar, kArray, kHash, kArrayHash, kDatetime };

// Carries a message up through the recursion; EncodeTOML catches it, so it does not leave this
// code.
struct EncodeError {
  std::string text;
};

[[noreturn]] void Fail(std::string text) { throw EncodeError{std::move(text)}; }

// Declared early because TypeOf and IsTableArray call each other, with depth counting the nested
// lists.
TomlType TypeOf(const Value& v, int depth = 0);

// Host objects as the encoder sees them: those with a text form (versions) are strings, plain
// records (certificates) tables of their fields; times are handled apart. Nil for the rest.
Value ObjectForm(const Value& v) {
  const auto* m = dynamic_cast<const json::Marshaler*>(v.AsObject().get());
  if (!m) return Value();
  // The object is read back from its own JSON, so its shape is whatever that JSON decodes to. A
  // failure to marshal or decode also gives nil, which callers report as an unsupported type.
  auto text = m->MarshalJSON(false);
  if (!text) return Value();
  json::Decoded d = json::Unmarshal(*text);
  if (d.error) return Value();
  return d.value;
}

bool IsTableArray(const Value& v, int depth) {
  if (depth > 1000) Fail("toml: value nested too deeply");
  const auto& items = v.AsList()->items;
  // An empty list has no element to show that it holds tables, so it is written as the plain array
  // [].
  if (items.empty()) return false;
  // The loop does not stop at the first element that is not a table, so a nil further along is
  // still found. A mixed list such as [{...}, 1] ends up as a plain array with its maps inline.
  bool all_hash = true;
  for (const Value& item : items) {
    TomlType t = TypeOf(item, depth + 1);
    if (t == TomlType::kNone) Fail("toml: cannot encode array with nil element");
    if (t != TomlType::kHash) all_hash = false;
  }
  return all_hash;
}

TomlType TypeOf(const Value& v, int depth) {
  switch (v.kind()) {
    case Kind::kNil:
      return TomlType::kNone;
    case Kind::kList:
      return IsTableArray(v, depth) ? TomlType::kArrayHash : TomlType::kArray;
    case Kind::kMap:
    case Kind::kAnyMap:
      return TomlType::kHash;
    case Kind::kObject: {
      if (TimeValue::Get(v)) return TomlType::kDatetime;
      Value form = ObjectForm(v);
      if (form.kind() == Kind::kString) return TomlType::kScalar;
      if (form.kind() == Kind::kMap) return TomlType::kHash;
      Fail("unsupported type: " + v.GoTypeName());
    }
    default:
      return TomlType::kScalar;
  }
}

// Nil is not a table, so Map puts nil entries among the direct ones, where they are skipped.
bool IsTable(const Value& v) {
  TomlType t = TypeOf(v);
  return t == TomlType::kHash || t == TomlType::kArrayHash;
}

bool IsBareKeyChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Escapes text for a basic string, without the surrounding quotes. Bytes from 0x80 up pass through
// unchanged, which keeps UTF-8 intact; that depends on c being unsigned.
std::string QuoteBody(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string MaybeQuoted(const std::string& k) {
  if (k.empty()) return "\"\"";
  for (unsigned char c : k) {
    if (!IsBareKeyChar(c)) return "\"" + QuoteBody(k) + "\"";
  }
  return k;
}

using Key = std::vector<std::string>;

// Quotes each part by itself, so a dot inside a name is not taken for a separator: {"a", "b.c"}
// gives a."b.c".
std::string KeyString(const Key& k) {
  std::string out;
  for (size_t i = 0; i < k.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += MaybeQuoted(k[i]);
  }
  return out;
}

// A map's entries sorted by key, whatever its kind.
std::vector<std::pair<std::string, Value>> Entries(const Value& m) {
  std::vector<std::pair<std::string, Value>> out;
  if (m.kind() == Kind::kMap) {
    // This branch does no sorting and keeps the order in which items iterates; the kAnyMap entries
    // below are sorted by hand.
    for (const auto& [k, v] : m.AsMap()->items) out.emplace_back(k, v);
    return out;
  }
  for (const auto& [k, v] : m.AsAnyMap()->items) {
    if (k.kind() != Kind::kString) Fail("toml: cannot encode a map with non-string key type");
    out.emplace_back(k.AsString(), v);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Holds the text written so far. The key path passed between methods is the position in the
// document, and the empty path is the root.
class Encoder {
 public:
  std::string Take() { return std::move(out_); }

  void Encode(const Key& key, const Value& v) {
    // Deeper data (a map holding itself) is refused rather than overflowing the stack.
    if (key.size() > kMaxDepth) Fail("toml: value nested too deeply");
    // At the root, a map is written without a header and nil gives empty text, while scalars and
    // lists fail on the empty key.
    switch (v.kind()) {
      case Kind::kNil:
        return;
      case Kind::kList:
        if (TypeOf(v) == TomlType::kArrayHash) {
          ArrayOfTables(key, v);
        } else {
          WriteKeyValue(key, v, false);
        }
        return;
      case Kind::kMap:
      case Kind::kAnyMap:
        Table(key, v);
        return;
      case Kind::kObject: {
        if (TimeValue::Get(v)) {
          WriteKeyValue(key, v, false);
          return;
        }
        Value form = ObjectForm(v);
        if (form.kind() == Kind::kString) {
          WriteKeyValue(key, form, false);
          return;
        }
        if (form.kind() == Kind::kMap) {
          Table(key, form);
          return;
        }
        Fail("unsupported type for key '" + KeyString(key) + "': struct");
      }
      default:
        WriteKeyValue(key, v, false);
    }
  }

 private:
  void Write(std::string_view s) {
    out_.append(s);
    written_ = true;
  }
  // Does nothing until something has been written, so the document does not begin with a blank
  // line.
  void Newline() {
    if (written_) Write("\n");
  }
  // Two spaces per level below the first: a path of one part gets none, a path of three parts gets
  // four.
  std::string Indent(const Key& key) const {
    std::string s;
    for (size_t i = 1; i < key.size(); ++i) s += "  ";
    return s;
  }

  // An inline value leaves out the line end, because the enclosing braces have to stay on one
  // line.
  void WriteKeyValue(const Key& key, const Value& v, bool inline_value) {
    if (key.empty()) Fail("toml: top-level values must be Go maps or structs");
    Write(Indent(key) + MaybeQuoted(key.back()) + " = ");
    Element(v);
    if (!inline_value) Newline();
  }

  // Writes a value without its key. Inline maps restart with one-part keys, so the key path does
  // not grow here and a list or map containing itself is caught by element_depth_ instead.
  void Element(const Value& v) {
    if (static_cast<size_t>(++element_depth_) > kMaxDepth) Fail("toml: value nested too deeply");
    // A destructor restores the depth, so each early return and each thrown error is covered.
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{element_depth_};
    switch (v.kind()) {
      case Kind::kString:
        Write("\"" + QuoteBody(v.AsString()) + "\"");
        return;
      case Kind::kBool:
        Write(v.AsBool() ? "true" : "false");
        return;
      case Kind::kInt:
      case Kind::kInt64:
        Write(std::to_string(v.AsInt()));
        return;
      case Kind::kUint64:
        Write(std::to_string(v.AsUint64()));
        return;
      case Kind::kFloat64: {
        double f = v.AsFloat();
        if (std::isnan(f)) {
          Write("nan");
        } else if (std::isinf(f)) {
          Write(std::signbit(f) ? "-inf" : "+inf");
        } else {
          // The 'f' format with precision -1 gives the shortest digits without an exponent. 3
          // comes out as "3" and needs ".0" to remain a float when read back.
          std::string s = golang::FormatFloat(f, 'f', -1);
          if (s.find('.') == std::string::npos) s += ".0";
          Write(s);
        }
        return;
      }
      case Kind::kList: {
        const auto& items = v.AsList()->items;
        Write("[");
        for (size_t i = 0; i < items.size(); ++i) {
          Element(items[i]);
          if (i + 1 != items.size()) Write(", ");
        }
        Write("]");
        return;
      }
      case Kind::kMap:
      case Kind::kAnyMap:
        Map({}, v, true);
        return;
      case Kind::kObject: {
        if (const golang::Time* t = TimeValue::Get(v)) {
          Write(t->Format("2006-01-02T15:04:05.999999999Z07:00"));
          return;
        }
        Value form = ObjectForm(v);
        if (form.kind() == Kind::kString || form.kind() == Kind::kMap) {
          Element(form);
          return;
        }
        Fail("unexpected type: " + v.GoTypeName());
      }
      case Kind::kNil:
        Fail("unexpected type: <nil>");
    }
  }

  void ArrayOfTables(const Key& key, const Value& v) {
    if (key.empty()) Fail("toml: top-level values must be Go maps or structs");
    // Every element repeats the header, with a blank line before it unless it opens the document.
    // For a = [{x: 1}, {x: 2}] that is [[a]] with an indented x = 1, a blank line, then [[a]] with
    // x = 2.
    for (const Value& item : v.AsList()->items) {
      Newline();
      Write(Indent(key) + "[[" + KeyString(key) + "]]");
      Newline();
      Map(key, item, false);
    }
  }

  void Table(const Key& key, const Value& v) {
    // Only top-level tables are set off by a blank line; deeper headers follow directly.
    if (key.size() == 1) Newline();
    if (!key.empty()) {
      Write(Indent(key) + "[" + KeyString(key) + "]");
      Newline();
    }
    Map(key, v, false);
  }

  void Map(const Key& key, const Value& m, bool inline_map) {
    // Direct values must come before subtables: a "key = value" line after a [a.b] header would
    // belong to a.b and no longer to a.
    std::vector<std::pair<std::string, Value>> direct, sub;
    for (auto& e : Entries(m)) {
      (IsTable(e.second) ? sub : direct).push_back(std::move(e));
    }
    auto write_keys = [&](const std::vector<std::pair<std::string, Value>>& entries, bool trail) {
      for (size_t i = 0; i < entries.size(); ++i) {
        const auto& [k, v] = entries[i];
        if (v.IsNil()) continue;
        if (inline_map) {
          WriteKeyValue({k}, v, true);
          // The trail flag puts a comma after the last direct entry when subtables follow, as in
          // {a = 1, b = {c = 2}}.
          if (trail || i + 1 != entries.size()) Write(", ");
        } else {
          Key child = key;
          child.push_back(k);
          Encode(child, v);
        }
      }
    };
    if (inline_map) Write("{");
    write_keys(direct, !sub.empty());
    write_keys(sub, false);
    if (inline_map) Write("}");
  }

  // Limits both the key path and the nesting inside Element.
  static constexpr size_t kMaxDepth = 1000;
  std::string out_;
  bool written_ = false;
  int element_depth_ = 0;
};

}  // namespace

Result<std::string> EncodeTOML(const Value& v) {
  // On failure the partly built text is discarded with the encoder and only the message is
  // returned.
  try {
    Encoder e;
    e.Encode({}, v);
    return e.Take();
  } catch (const EncodeError& err) {
    return std::unexpected(PlainError(err.text));
  }
}

}  // namespace zarn::tmpl::funcs
