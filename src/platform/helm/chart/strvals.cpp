/*
 * Parses Helm's --set style lines into nested value maps and merges them with values files. Run
 * builds a Parser for a line, and Parse calls Key for one assignment after another until the input
 * ends. Key and ListItem call each other to follow dots and brackets down, and what stands after
 * the equals sign is read as a brace list, a typed scalar, a reader's result or JSON. All of them
 * share one read position and report through Status. The destination map is written in place, so
 * assignments made before a failure stay in it.
 */
#include "platform/helm/chart/strvals.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/golang/quote.h"
#include "platform/golang/strconv.h"
#include "platform/golang/strings.h"
#include "platform/golang/unicode.h"
#include "platform/golang/utf8.h"
#include "platform/json/unmarshal.h"
#include "platform/yaml/yaml.h"

namespace zarn::helm {
namespace {

using value::Value;

// The parser's outcomes. Helm tells end of input and "not a list" apart by identity, and turns a
// failed type assertion (a Go panic) into an error only at the innermost key() frame, skipping
// the rest of the frames it unwinds; kPanic carries such a failure up to that frame.
struct Status {
  enum Kind { kOK, kEOF, kNotList, kError, kPanic };
  Kind kind = kOK;
  std::string text;

  static Status OK() { return {}; }
  // The trailing underscore is needed because EOF is a macro in the C standard library.
  static Status EOF_() { return {kEOF, "EOF"}; }
  static Status NotList() { return {kNotList, "not a list"}; }
  static Status Err(std::string t) { return {kError, std::move(t)}; }
  static Status Panic(std::string t) { return {kPanic, std::move(t)}; }
  bool ok() const { return kind == kOK; }
};

// The doubled braces are fmt's escape for a literal pair. A nil value where a list is wanted gives
// "interface conversion: interface {} is nil, not []interface {}".
std::string TypeAssertionText(const Value& v, const char* want) {
  return fmt::format("interface conversion: interface {{}} is {}, not {}",
                     v.IsNil() ? "nil" : v.GoTypeName(), want);
}

// strings.EqualFold against an ASCII lower-case word: Unicode simple folding adds only the long
// s (U+017F ~ 's') and the Kelvin sign (U+212A ~ 'k') to ASCII case.
bool EqualFoldWord(const std::u32string& runes, std::string_view word) {
  // The word is ASCII, so its byte count is also its rune count and the two sizes can be compared.
  if (runes.size() != word.size()) return false;
  for (size_t i = 0; i < runes.size(); i++) {
    char32_t r = runes[i];
    char w = word[i];
    if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    if (r == 0x17F) r = 's';
    if (r == 0x212A) r = 'k';
    if (r != static_cast<char32_t>(w)) return false;
  }
  return true;
}

// Decides the type of an unquoted scalar: "TRUE" becomes a boolean, "null" nil and "-5" an
// integer. Whatever ParseInt refuses stays a string, such as "1.5" or a number too large for 64
// bits. With as_string set nothing is converted.
Value TypedVal(const std::u32string& runes, bool as_string) {
  std::string val = golang::FromRunes(runes);
  if (as_string) return Value(val);
  if (EqualFoldWord(runes, "true")) return Value(true);
  if (EqualFoldWord(runes, "false")) return Value(false);
  if (EqualFoldWord(runes, "null")) return Value();
  // Zero needs its own test because the next one turns away a leading 0. That keeps "0123" a
  // string with its zero intact.
  if (val == "0") return Value::Int64(0);
  if (!val.empty() && val[0] != '0') {
    if (auto iv = golang::ParseInt(val, 10, 64)) return Value::Int64(*iv);
  }
  return Value(val);
}

// Where the first JSON value of s ends, as Go's json.Decoder finds it: the prefix ends after a
// complete value, or includes the first character the scanner refuses (so that decoding the
// prefix reports Go's error for it), or is all of s with *cut set when the value is cut short.
size_t JSONValueEnd(std::string_view s, bool* cut) {
  size_t n = s.size();
  *cut = false;
  auto cut_here = [&] {
    *cut = true;
    return n;
  };
  size_t i = 0;
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < n && is_ws(s[i])) i++;
  if (i == n) return cut_here();
  auto skip_string = [&](size_t j) -> size_t {  // j at the opening quote; returns past the close
    // A backslash skips the character after it, so an escaped quote does not close the string.
    // Whether the escape is valid is left to the decoder.
    for (j++; j < n; j++) {
      if (s[j] == '\\') {
        j++;
      } else if (s[j] == '"') {
        return j + 1;
      }
    }
    return cut_here();
  };
  char c = s[i];
  if (c == '{' || c == '[') {
    // Counts both kinds of bracket together, since only the end of the value is sought here. "[1}"
    // ends after the brace, and decoding that prefix then reports the mismatch.
    int depth = 0;
    for (size_t j = i; j < n;) {
      char d = s[j];
      if (d == '"') {
        j = skip_string(j);
        continue;
      }
      if (d == '{' || d == '[') depth++;
      if (d == '}' || d == ']') {
        if (--depth == 0) return j + 1;
      }
      j++;
    }
    return cut_here();
  }
  if (c == '"') return skip_string(i);
  if (c == 't' || c == 'f' || c == 'n') {
    std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
    for (size_t k = 0; k < word.size(); k++) {
      if (i + k >= n) return cut_here();
      // The refused character is part of the prefix: "trux" returns 4, so the decoder sees the x
      // and can name it.
      if (s[i + k] != word[k]) return i + k + 1;
    }
    return i + word.size();
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    // States of the number scanner. kSign is also the start state of an unsigned number, since j
    // then still points at its first digit.
    enum { kSign, kZero, kInt, kDot, kFrac, kE, kESign, kExp } st = kSign;
    size_t j = i;
    if (c == '-') j++;
    auto digit = [](char d) { return d >= '0' && d <= '9'; };
    for (; j < n; j++) {
      char d = s[j];
      switch (st) {
        case kSign:
          if (d == '0') {
            st = kZero;
          } else if (digit(d)) {
            st = kInt;
          } else {
            return j + 1;
          }
          continue;
        case kZero:
        case kInt:
          // After a leading zero no further digit is accepted, so "01" ends after the 0 and the 1
          // is left over.
          if (st == kInt && digit(d)) continue;
          if (d == '.') {
            st = kDot;
          } else if (d == 'e' || d == 'E') {
            st = kE;
          } else {
            return j;
          }
          continue;
        case kDot:
          // A digit is required after the dot, so "1.x" returns 3 with the x included. In kFrac,
          // by contrast, the number is complete and a foreign character is left out.
          if (!digit(d)) return j + 1;
          st = kFrac;
          continue;
        case kFrac:
          if (digit(d)) continue;
          if (d == 'e' || d == 'E') {
            st = kE;
            continue;
          }
          return j;
        case kE:
          if (d == '+' || d == '-') {
            st = kESign;
            continue;
          }
          if (!digit(d)) return j + 1;
          st = kExp;
          continue;
        case kESign:
          if (!digit(d)) return j + 1;
          st = kExp;
          continue;
        case kExp:
          if (digit(d)) continue;
          return j;
      }
    }
    // Input may end only where the number is complete. "1.5" is whole, while "-", "1." and "1e"
    // are cut short.
    if (st == kZero || st == kInt || st == kFrac || st == kExp) return n;
    return cut_here();
  }
  return i + 1;
}

// Holds the state of one pass over one line. It is meant for a single Parse call, since the read
// position is not reset.
class Parser {
 public:
  Parser(std::string_view s, value::Map data, RunesValueReader reader, bool json)
      : s_(s), data_(std::move(data)), reader_(std::move(reader)), json_(json) {}

  // For "a=1,b=2" the first Key stores a and takes the comma, the second stores b and runs into
  // the end, and the third finds nothing left and returns kEOF, which is success. An empty line
  // ends the same way at once.
  Result<void> Parse() {
    for (;;) {
      Status st = Key(data_, 0);
      if (st.ok()) continue;
      if (st.kind == Status::kEOF) return {};
      return std::unexpected(PlainError(st.text));
    }
  }

 private:
  struct Runes {
    std::u32string v;
    char32_t last = 0;
    Status st;
  };

  bool ReadRune(char32_t* r) {
    if (pos_ >= s_.size()) return false;
    auto [rune, size] = golang::DecodeRune(s_.substr(pos_));
    pos_ += size;
    last_size_ = size;
    *r = rune;
    return true;
  }
  // Steps back over the rune read last. It works for one step only, and only after a ReadRune that
  // returned true.
  void UnreadRune() { pos_ -= last_size_; }

  // The stop rune is consumed and reported in `last`, not in `v`. A backslash makes the next rune
  // literal, so a\.b=1 names the single key "a.b". At the end of input the status is kEOF, but the
  // runes read so far are still in `v`, and Val's callers use them.
  Runes RunesUntil(std::u32string_view stop) {
    Runes out;
    char32_t r;
    for (;;) {
      if (!ReadRune(&r)) {
        out.st = Status::EOF_();
        return out;
      }
      if (stop.find(r) != std::u32string_view::npos) {
        out.last = r;
        return out;
      }
      if (r == '\\') {
        if (!ReadRune(&r)) {
          out.st = Status::EOF_();
          return out;
        }
      }
      out.v.push_back(r);
    }
  }

  // An empty key is dropped without an error, which is why KeyBody checks for an inner map that
  // stayed empty.
  static void Set(const value::Map& data, const std::string& key, Value v) {
    if (key.empty()) return;
    data->items[key] = std::move(v);
  }

  static size_t Len(const value::List& l) { return l ? l->items.size() : 0; }

  // setIndex: grows into a new list when needed, else writes in place (Go's slices).
  static Status SetIndex(value::List& list, int64_t index, Value v) {
    // Both range checks come before the resize, so a huge index is refused before memory is
    // allocated for it.
    if (index < 0) return Status::Err(fmt::format("negative {} index not allowed", index));
    if (index > kMaxIndex) {
      return Status::Err(fmt::format("index of {} is greater than maximum supported index of {}",
                                     index, kMaxIndex));
    }
    if (Len(list) <= static_cast<size_t>(index)) {
      auto grown = std::make_shared<value::ListData>();
      // Growing works on a copy, so other holders of the old list keep its old length. Setting
      // index 3 in a list of one gives four slots, with nil in slots 1 and 2. `list` then points
      // to the new list, and callers must store it again.
      if (list) grown->items = list->items;
      grown->items.resize(static_cast<size_t>(index) + 1);
      list = std::move(grown);
    }
    list->items[static_cast<size_t>(index)] = std::move(v);
    return Status::OK();
  }

  // Without a reader the text is typed by TypedVal. With one, the reader gets the unescaped text
  // and decides the value alone, so string_only_ has no effect. On a failure `out` is left as it
  // was.
  Status Read(const std::u32string& runes, Value* out) {
    if (!reader_) {
      *out = TypedVal(runes, string_only_);
      return Status::OK();
    }
    auto r = reader_(golang::FromRunes(runes));
    if (!r) return Status::Err(r.error().Text());
    *out = std::move(*r);
    return Status::OK();
  }

 public:
  void SetStringOnly(bool v) { string_only_ = v; }

 private:
  // The result is a kError, so outer Key frames pass it on without adding the prefix again.
  Status Key(const value::Map& data, int level) {
    Status st = KeyBody(data, level);
    if (st.kind == Status::kPanic) return Status::Err("unable to parse key: " + st.text);
    return st;
  }

  Status KeyBody(const value::Map& data, int level) {
    Runes k = RunesUntil(U"=[,.");
    std::string key = golang::FromRunes(k.v);
    // The end of input before any rune is the normal end of the line. After some runes it is a key
    // without a value, as in "a=1,b".
    if (!k.st.ok()) {
      if (k.v.empty()) return k.st;
      return Status::Err(fmt::format("key {} has no value", golang::Quote(key)));
    }
    switch (k.last) {
      case '[': {
        int64_t i = 0;
        Status st = KeyIndex(&i);
        if (!st.ok()) return Status::Err("error parsing index: " + st.text);
        value::List list = std::make_shared<value::ListData>();
        if (auto it = data->items.find(key); it != data->items.end()) {
          if (it->second.kind() != value::Kind::kList) {
            return Status::Panic(TypeAssertionText(it->second, "[]interface {}"));
          }
          list = it->second.AsList();
        }
        // ListItem may replace `list` with a grown copy, so it is stored under the key again
        // afterwards. A kPanic returns before that and leaves the map entry alone.
        st = ListItem(list, i, level);
        if (st.kind == Status::kPanic) return st;
        Set(data, key, Value(list));
        return st;
      }
      case '=': {
        if (json_) {
          // In JSON mode "a=" and "a=," both store nil. EmptyVal has then already consumed the
          // comma.
          if (EmptyVal()) {
            Set(data, key, Value());
            return Status::OK();
          }
          Value v;
          Status st = DecodeJSON(&v);
          if (!st.ok()) return st;
          Set(data, key, std::move(v));
          // Takes the spaces and the comma after the value. The answer is ignored, since anything
          // else is left for the next key.
          EmptyVal();
          return Status::OK();
        }
        value::List vl;
        Status e = ValList(&vl);
        switch (e.kind) {
          case Status::kOK:
            Set(data, key, Value(vl));
            return Status::OK();
          case Status::kEOF:
            // "a=" at the end of the line stores an empty string. Passing kEOF up lets Parse
            // finish with success.
            Set(data, key, Value(""));
            return e;
          case Status::kNotList: {
            // ValList has put back the rune it looked at, so Val reads the value from its first
            // character. Its status is not checked: reaching the end simply ends the value, and
            // the next Key call reports it.
            Runes rs = Val();
            Value v;
            Status rst = Read(rs.v, &v);
            Set(data, key, std::move(v));
            return rst;
          }
          default:
            return e;
        }
      }
      case ',':
        Set(data, key, Value(""));
        return Status::Err(
            fmt::format("key {} has no value (cannot end with ,)", golang::Quote(key)));
      default: {  // '.'
        // The parameter is this frame's own copy, so sibling keys start again from the same depth.
        level++;
        if (level > kMaxNestedNameLevel) {
          return Status::Err(fmt::format(
              "value name nested level is greater than maximum supported nested level of {}",
              kMaxNestedNameLevel));
        }
        // An existing map is extended and not replaced, so "a.b=1,a.c=2" gives a both members. An
        // existing value of another kind, nil included, is a failed type assertion.
        Value inner_v = Value::NewMap();
        if (auto it = data->items.find(key); it != data->items.end()) {
          if (it->second.kind() != value::Kind::kMap) {
            return Status::Panic(TypeAssertionText(it->second, "map[string]interface {}"));
          }
          inner_v = it->second;
        }
        const value::Map& inner = inner_v.AsMap();
        Status e = Key(inner, level);
        // Reached by input such as "a.=1": the inner key is empty, Set drops it, and the inner map
        // has no members.
        if (e.ok() && inner->items.empty()) {
          return Status::Err(fmt::format("key map {} has no value", golang::Quote(key)));
        }
        // Runs even when `e` is not OK, because "a.b=" returns kEOF after storing b, and that map
        // must still reach its parent.
        if (!inner->items.empty()) Set(data, key, inner_v);
        return e;
      }
    }
  }

  // Reads the number up to the closing bracket, which it consumes. If the bracket is missing the
  // status is kEOF, and callers turn that into an index error.
  Status KeyIndex(int64_t* i) {
    Runes v = RunesUntil(U"]");
    if (!v.st.ok()) return v.st;
    std::string text = golang::FromRunes(v.v);
    auto r = golang::ParseInt(text, 10, 0);
    if (!r) {
      std::string msg = r.error().Text();
      const std::string from = "strconv.ParseInt";
      // Go's Atoi puts its own name into its errors, so the function name at the start of the text
      // is swapped.
      if (msg.starts_with(from)) msg = "strconv.Atoi" + msg.substr(from.size());
      return Status::Err(msg);
    }
    *i = *r;
    return Status::OK();
  }

  // %q of a []rune: each rune quoted, space-separated, in brackets.
  static std::string QuoteRunes(const std::u32string& runes) {
    std::string out = "[";
    for (size_t j = 0; j < runes.size(); j++) {
      if (j) out += ' ';
      out += golang::QuoteRune(runes[j]);
    }
    return out + "]";
  }

  // Starts right after a closing bracket, where only another bracket, a dot or an equals sign may
  // follow; "a[0]x=1" is refused. `list` is a reference because SetIndex may replace it, and it
  // may be null.
  Status ListItem(value::List& list, int64_t i, int level) {
    if (i < 0) return Status::Err(fmt::format("negative {} index not allowed", i));
    Runes k = RunesUntil(U"[.=");
    if (!k.v.empty()) {
      return Status::Err(fmt::format("unexpected data at end of array index: {}", QuoteRunes(k.v)));
    }
    if (!k.st.ok()) return k.st;
    switch (k.last) {
      case '=': {
        if (json_) {
          if (EmptyVal()) return SetIndex(list, i, Value());
          Value v;
          Status st = DecodeJSON(&v);
          if (!st.ok()) return st;
          st = SetIndex(list, i, std::move(v));
          if (!st.ok()) return st;
          EmptyVal();
          return Status::OK();
        }
        value::List vl;
        Status e = ValList(&vl);
        switch (e.kind) {
          case Status::kOK:
            return SetIndex(list, i, Value(vl));
          case Status::kEOF:
            // Returns OK here and leaves it to the next Key call to notice the end of the input.
            return SetIndex(list, i, Value(""));
          case Status::kNotList: {
            Runes rs = Val();
            Value v;
            Status rst = Read(rs.v, &v);
            // A failed read returns before SetIndex, so the list is not touched.
            if (!rst.ok()) return rst;
            return SetIndex(list, i, std::move(v));
          }
          default:
            return e;
        }
      }
      case '[': {
        int64_t next = 0;
        Status st = KeyIndex(&next);
        if (!st.ok()) return Status::Err("error parsing index: " + st.text);
        value::List current;
        if (Len(list) > static_cast<size_t>(i)) {
          const Value& existed = list->items[static_cast<size_t>(i)];
          // A nil slot, such as one left by growing the list, counts as absent, and `current`
          // stays null until the inner call creates a list.
          if (!existed.IsNil()) {
            if (existed.kind() != value::Kind::kList) {
              return Status::Panic(TypeAssertionText(existed, "[]interface {}"));
            }
            current = existed.AsList();
          }
        }
        st = ListItem(current, next, level);
        if (!st.ok()) return st;
        return SetIndex(list, i, current ? Value(current) : Value());
      }
      default: {  // '.'
        Value inner_v = Value::NewMap();
        if (Len(list) > static_cast<size_t>(i)) {
          Value& slot = list->items[static_cast<size_t>(i)];
          if (slot.kind() != value::Kind::kMap) slot = Value::NewMap();  // indexes out of order
          inner_v = slot;
        }
        Status e = Key(inner_v.AsMap(), level);
        if (!e.ok()) return e;
        return SetIndex(list, i, inner_v);
      }
    }
  }

  // Skips spaces; true at a ',' (consumed) or the end, false before anything else (kept).
  bool EmptyVal() {
    char32_t r;
    for (;;) {
      if (!ReadRune(&r)) return true;
      if (r == ',') return true;
      if (!golang::IsSpace(r)) {
        UnreadRune();
        return false;
      }
    }
  }

  Status DecodeJSON(Value* out) {
    std::string_view rest = s_.substr(pos_);
    bool cut = false;
    size_t end = JSONValueEnd(rest, &cut);
    if (cut) {
      // The decoder reports a syntax error inside the value first, else that input ended. A NUL
      // is refused in every scanner state, so an error naming it is the end of the input.
      json::Decoded d = json::Unmarshal(std::string(rest) + '\0');
      std::string text = d.error ? d.error.Text() : "";
      if (text.empty() || text.find("'\\x00'") != std::string::npos) text = "unexpected EOF";
      return Status::Err(text);
    }
    // Only the first value is decoded, so further assignments may follow it on the same line.
    json::Decoded d = json::Unmarshal(rest.substr(0, end));
    if (d.error) return Status::Err(d.error.Text());
    *out = std::move(d.value);
    // The position moves only after a successful decode, and it counts bytes, as `end` does.
    // UnreadRune must not be called until another rune has been read.
    pos_ += end;
    return Status::OK();
  }

  Runes Val() { return RunesUntil(U","); }

  // Reads a brace list, so "{a,b}" gives two items. If the first rune is not a brace it is put
  // back and kNotList tells the caller to read a scalar. kEOF means that nothing follows the
  // equals sign.
  Status ValList(value::List* out) {
    *out = std::make_shared<value::ListData>();
    char32_t r;
    if (!ReadRune(&r)) return Status::EOF_();
    if (r != '{') {
      UnreadRune();
      return Status::NotList();
    }
    for (;;) {
      Runes rs = RunesUntil(U",}");
      if (!rs.st.ok()) {
        if (rs.st.kind == Status::kEOF) return Status::Err("list must terminate with '}'");
        return rs.st;
      }
      if (rs.last == '}') {
        char32_t next;
        // A comma after the closing brace belongs to the list and is consumed; any other rune is
        // kept and starts the next key.
        if (ReadRune(&next) && next != ',') UnreadRune();
        Value v;
        Status st = Read(rs.v, &v);
        (*out)->items.push_back(std::move(v));
        return st;
      }
      Value v;
      Status st = Read(rs.v, &v);
      if (!st.ok()) return st;
      (*out)->items.push_back(std::move(v));
    }
  }

  // A view and not a copy, so the text must outlive the parser.
  std::string_view s_;
  size_t pos_ = 0;
  size_t last_size_ = 0;
  // A shared handle, so what is written here shows up in the caller's map.
  value::Map data_;
  RunesValueReader reader_;
  bool json_ = false;
  bool string_only_ = false;
};

Result<void> Run(std::string_view s, const value::Map& dest, const RunesValueReader& reader,
                 bool json, bool string_only) {
  Parser p(s, dest, reader, json);
  p.SetStringOnly(string_only);
  return p.Parse();
}

// Fills a fresh map and returns it only on success, so the caller of a failed parse sees no
// partial result.
Result<value::Value> RunNew(std::string_view s, const RunesValueReader& reader, bool string_only) {
  Value out = Value::NewMap();
  ZARN_TRY(Run(s, out.AsMap(), reader, false, string_only));
  return out;
}

// Entries of b win, and only where both sides hold a map are they merged key by key. {x: {p: 1, q:
// 2}} with {x: {q: 3}} gives {x: {p: 1, q: 3}}. Lists are replaced whole, and a nil in b replaces
// the entry in a.
Value MergeMaps(const value::Map& a, const value::Map& b) {
  Value out = Value::NewMap();
  auto& items = out.AsMap()->items;
  items = a->items;
  for (const auto& [k, v] : b->items) {
    if (v.kind() == value::Kind::kMap) {
      auto it = items.find(k);
      if (it != items.end() && it->second.kind() == value::Kind::kMap) {
        it->second = MergeMaps(it->second.AsMap(), v.AsMap());
        continue;
      }
    }
    items[k] = v;
  }
  return out;
}

}  // namespace

Result<value::Value> ParseSet(std::string_view s) { return RunNew(s, nullptr, false); }
Result<value::Value> ParseSetString(std::string_view s) { return RunNew(s, nullptr, true); }
// The reader supplies the value for a scalar and also for each item of a brace list.
Result<value::Value> ParseFile(std::string_view s, const RunesValueReader& reader) {
  return RunNew(s, reader, false);
}
Result<void> ParseInto(std::string_view s, const value::Map& dest) {
  return Run(s, dest, nullptr, false, false);
}
Result<void> ParseIntoString(std::string_view s, const value::Map& dest) {
  return Run(s, dest, nullptr, false, true);
}
Result<void> ParseIntoFile(std::string_view s, const value::Map& dest,
                           const RunesValueReader& reader) {
  return Run(s, dest, reader, false, false);
}
Result<void> ParseJSON(std::string_view s, const value::Map& dest) {
  return Run(s, dest, nullptr, true, false);
}

// Shows what a line means as YAML, without the final newline: "a=1" gives "a: 1".
Result<std::string> SetToYAML(std::string_view s) {
  ZARN_ASSIGN_OR_RETURN(Value m, ParseSet(s));
  ZARN_ASSIGN_OR_RETURN(std::string text, yaml::Marshal(m));
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

// The order of the steps is the order of precedence: files first, then JSON, typed, string and
// file-content lines. A later step overwrites what an earlier one set for the same key, so moving
// a loop changes results.
Result<value::Value> MergeValues(const ValuesOptions& options, const ValuesFileReader& read_file) {
  Value base = Value::NewMap();
  for (const auto& path : options.value_files) {
    ZARN_ASSIGN_OR_RETURN(std::string bytes, read_file(path));
    yaml::UnmarshalOptions uo;
    // MergeMaps below reads the decoded file as a map, hence the map target.
    uo.target = yaml::JSONTarget::kMap;
    auto current = yaml::Unmarshal(bytes, uo);
    if (!current) {
      return std::unexpected(PlainWrap(current.error(), fmt::format("failed to parse {}", path)));
    }
    base = MergeMaps(base.AsMap(), current->AsMap());
  }
  for (const auto& line : options.json_values) {
    // The parser's own error text is not passed on here; the message quotes the whole line
    // instead.
    if (!ParseJSON(line, base.AsMap())) {
      return std::unexpected(Errorf("failed parsing --set-json data {}", line));
    }
  }
  for (const auto& line : options.values) {
    if (auto r = ParseInto(line, base.AsMap()); !r) {
      return std::unexpected(PlainWrap(r.error(), "failed parsing --set data"));
    }
  }
  for (const auto& line : options.string_values) {
    if (auto r = ParseIntoString(line, base.AsMap()); !r) {
      return std::unexpected(PlainWrap(r.error(), "failed parsing --set-string data"));
    }
  }
  // The text after the equals sign is a path here, and the file's content is stored as a string
  // without typing, so a file holding 42 gives "42". The lambda refers to read_file and is used
  // only within this call.
  RunesValueReader file_reader = [&](const std::string& path) -> Result<Value> {
    ZARN_ASSIGN_OR_RETURN(std::string bytes, read_file(path));
    return Value(std::move(bytes));
  };
  for (const auto& line : options.file_values) {
    if (auto r = ParseIntoFile(line, base.AsMap(), file_reader); !r) {
      return std::unexpected(PlainWrap(r.error(), "failed parsing --set-file data"));
    }
  }
  return base;
}

}  // namespace zarn::helm
