/*
 * Turns template values into JSON text and back with the output, checks and messages of Go's
 * encoding/json. Writing is one recursive pass that appends to a single string, and the indented
 * form is laid out afterwards from the compact text. Reading takes two passes: Scanner checks the
 * syntax of the whole text byte by byte, and only then does Decoder build values, relying on that
 * check instead of testing the input again. ReplaceObjectsByJSON chains both directions to turn
 * host objects into plain data.
 */
#include "platform/tmpl/funcs/go_json.h"

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "platform/golang/base64.h"
#include "platform/golang/quote.h"
#include "platform/golang/strconv_float.h"
#include "platform/golang/utf8.h"
#include "platform/json/writer.h"

namespace zarn::tmpl::funcs {
namespace {

using value::Kind;
using value::Value;

// Deeper data is refused (Go detects cycles past this depth; deeper real data does not occur).
constexpr int kMaxNesting = 2000;
// encoding/json's limit on nesting when reading.
constexpr int kMaxScanDepth = 10000;

// ---- Writing -------------------------------------------------------------------------------

Result<void> Encode(const Value& v, bool html, std::string& out, int depth) {
  // The outermost value has depth 0, so containers may nest 2001 deep and the next one is refused.
  // Scalars pass at that depth because they cannot recurse. Without this limit a map that contains
  // itself would recurse until the stack ran out.
  if (depth > kMaxNesting && (v.kind() == Kind::kMap || v.kind() == Kind::kList)) {
    return std::unexpected(
        PlainError("json: unsupported value: encountered a cycle via " + v.GoTypeName()));
  }
  switch (v.kind()) {
    case Kind::kNil:
      out += "null";
      return {};
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return {};
    case Kind::kInt:
    case Kind::kInt64:
      out += std::to_string(v.AsInt());
      return {};
    case Kind::kUint64:
      out += std::to_string(v.AsUint64());
      return {};
    case Kind::kFloat64: {
      // A float that has no JSON form ends the whole encoding with the formatter's error.
      ZARN_ASSIGN_OR_RETURN(std::string s, json::FormatNumber(v.AsFloat()));
      out += s;
      return {};
    }
    case Kind::kString:
      out += json::Quote(v.AsString(), html);
      return {};
    case Kind::kList: {
      const auto& l = v.AsList();
      // A null list pointer is written as null, while a list without items falls through to "[]".
      if (!l) {
        out += "null";
        return {};
      }
      // A byte list becomes one base64 string, not an array: the bytes 104 and 105 give "aGk=". An
      // item that is not an integer counts as a zero byte, so the length is kept.
      if (l->elem_type == "uint8") {
        std::string bytes;
        for (const Value& b : l->items) {
          bytes.push_back(static_cast<char>(b.IsInteger() ? b.AsInt() : 0));
        }
        out += '"' + golang::Base64Encode(bytes) + '"';
        return {};
      }
      out += '[';
      bool first = true;
      for (const Value& item : l->items) {
        if (!first) out += ',';
        first = false;
        ZARN_TRY(Encode(item, html, out, depth + 1));
      }
      out += ']';
      return {};
    }
    case Kind::kMap: {
      const auto& m = v.AsMap();
      if (!m) {
        out += "null";
        return {};
      }
      out += '{';
      bool first = true;
      for (const auto& [k, item] : m->items) {
        if (!first) out += ',';
        first = false;
        out += json::Quote(k, html);
        out += ':';
        ZARN_TRY(Encode(item, html, out, depth + 1));
      }
      out += '}';
      return {};
    }
    // Refused even when empty, because the type itself has no JSON form in Go.
    case Kind::kAnyMap:
      return std::unexpected(PlainError("json: unsupported type: map[interface {}]interface {}"));
    case Kind::kObject: {
      // Having a JSON form is optional for a host object, so it is asked for at run time; an
      // object without one is an error and is not written as null.
      const auto* m = dynamic_cast<const JSONMarshaler*>(v.AsObject().get());
      if (!m) {
        return std::unexpected(PlainError("json: unsupported type: " + v.GoTypeName()));
      }
      // The returned text is inserted as it stands, so it must be one complete, compact JSON
      // value, already escaped according to html.
      ZARN_ASSIGN_OR_RETURN(std::string s, m->MarshalJSON(html));
      out += s;
      return {};
    }
  }
  return {};
}

// json.Indent with prefix "" and indent "  ": empty objects and arrays stay "{}" and "[]".
std::string Indent(std::string_view src) {
  // Expects well-formed JSON. The line break after an opening bracket is held back until the next
  // token shows whether the container is empty: {"a":[]} puts "a": [] on a line of its own, while
  // the inner brackets stay together.
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  bool need_indent = false;  // after an opening bracket, before its first element
  auto newline = [&]() {
    out.push_back('\n');
    for (int i = 0; i < depth; ++i) out += "  ";
  };
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (c == '"') {
      if (need_indent) {
        need_indent = false;
        newline();
      }
      // A string is copied whole, so that brackets, commas and spaces inside it are not taken for
      // structure. A backslash skips two bytes, so an escaped quote does not end the string.
      size_t j = i + 1;
      while (j < src.size() && src[j] != '"') j += src[j] == '\\' ? 2 : 1;
      out.append(src.substr(i, j - i + 1));
      i = j;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // A closing bracket must not use up need_indent here, because the case below reads it to
    // recognise an empty container.
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      newline();
    }
    switch (c) {
      case '{':
      case '[':
        out.push_back(c);
        ++depth;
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
        // Reduced before the line break, so that the closing bracket lines up with the line that
        // opened it.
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

// ---- Syntax check: Go's scanner states and messages ----------------------------------------

std::string QuoteChar(unsigned char c) {
  // Both quote characters are handled first because golang::Quote escapes for double quotes, while
  // the message needs single ones. Anything else is quoted as the code point with the byte's value
  // and has its outer quotes swapped: a line feed gives '\n', and byte 0xE9 gives 'é'.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  golang::AppendRune(rune, c);
  std::string q = golang::Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

bool IsJSONSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A state machine that sees one byte at a time and keeps the open containers on its own stack, so
// it needs no recursion. Nothing resets it, so an instance checks one document.
class Scanner {
 public:
  // Checks the whole document; the error text of Go's checkValid, or "".
  std::string Check(std::string_view data) {
    for (unsigned char c : data) {
      if (!Step(c)) return err_;
    }
    // At the end a space is fed: it completes numbers and literals that need a delimiter.
    if (end_top_) return "";
    // For "12" the space ends the number and the document is complete. For "tru" it is an invalid
    // character within the literal, and that error is reported. For "[1" it is accepted, but the
    // array is still open, so the input ended too early.
    if (!Step(' ')) return err_;
    if (end_top_) return "";
    return "unexpected end of JSON input";
  }

 private:
  // Each state says what the next byte may be. The two OrEmpty states exist because a closing
  // bracket may follow an opening one but not a comma: "[]" passes, and "[1,]" fails while looking
  // for a value.
  enum class State {
    kBeginValueOrEmpty,
    kBeginValue,
    kBeginStringOrEmpty,
    kBeginString,
    kEndValue,
    kEndTop,
    kInString,
    kInStringEsc,
    kInStringEscU,
    kNeg,
    k1,
    k0,
    kDot,
    kDot0,
    kE,
    kESign,
    kE0,
    kLiteral,
  };
  // An object's entry switches between key and value, which tells EndValue whether a colon or a
  // comma must come next.
  enum class Parse { kObjectKey, kObjectValue, kArrayValue };

  bool Error(unsigned char c, std::string_view context) {
    err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
    return false;
  }

  bool Push(unsigned char c, Parse p, State next) {
    stack_.push_back(p);
    // The entry is already pushed, so 10000 open containers are allowed and the next is an error.
    // The limit also bounds the recursion of Decoder, which goes one call deeper per container.
    if (stack_.size() > static_cast<size_t>(kMaxScanDepth)) return Error(c, "exceeded max depth");
    state_ = next;
    return true;
  }

  bool BeginValue(unsigned char c) {
    if (IsJSONSpace(c)) return true;
    switch (c) {
      case '{':
        return Push(c, Parse::kObjectKey, State::kBeginStringOrEmpty);
      case '[':
        return Push(c, Parse::kArrayValue, State::kBeginValueOrEmpty);
      case '"':
        state_ = State::kInString;
        return true;
      case '-':
        state_ = State::kNeg;
        return true;
      case '0':
        state_ = State::k0;
        return true;
      case 't':
        // The first letter is already consumed. literal_ holds the letters still expected, and
        // literal_name_ keeps the full word for the error text.
        literal_ = "rue";
        literal_name_ = "true";
        state_ = State::kLiteral;
        return true;
      case 'f':
        literal_ = "alse";
        literal_name_ = "false";
        state_ = State::kLiteral;
        return true;
      case 'n':
        literal_ = "ull";
        literal_name_ = "null";
        state_ = State::kLiteral;
        return true;
    }
    // A leading 0 has its own state that takes no further digits, so in "01" the 1 is reported as
    // a character after the top-level value.
    if (c >= '1' && c <= '9') {
      state_ = State::k1;
      return true;
    }
    return Error(c, "looking for beginning of value");
  }

  // Handles the byte that follows a value. A number has no closing mark, so the byte that ends it
  // is passed on to here: in "[12]" the ']' arrives in state k1, falls through k0 and closes the
  // array in this call.
  bool EndValue(unsigned char c) {
    if (stack_.empty()) {
      state_ = State::kEndTop;
      end_top_ = true;
      return EndTop(c);
    }
    if (IsJSONSpace(c)) {
      // The state must change even for a space, or "[1 2]" would go on reading digits as the same
      // number.
      state_ = State::kEndValue;
      return true;
    }
    switch (stack_.back()) {
      case Parse::kObjectKey:
        if (c == ':') {
          stack_.back() = Parse::kObjectValue;
          state_ = State::kBeginValue;
          return true;
        }
        return Error(c, "after object key");
      case Parse::kObjectValue:
        if (c == ',') {
          stack_.back() = Parse::kObjectKey;
          state_ = State::kBeginString;
          return true;
        }
        if (c == '}') return Pop();
        return Error(c, "after object key:value pair");
      case Parse::kArrayValue:
        if (c == ',') {
          state_ = State::kBeginValue;
          return true;
        }
        if (c == ']') return Pop();
        return Error(c, "after array element");
    }
    return true;
  }

  // Closing the outermost container completes the document; otherwise the container itself was a
  // value in its parent, which now expects a comma or its own closing bracket.
  bool Pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      state_ = State::kEndTop;
      end_top_ = true;
    } else {
      state_ = State::kEndValue;
    }
    return true;
  }

  bool EndTop(unsigned char c) {
    if (!IsJSONSpace(c)) return Error(c, "after top-level value");
    return true;
  }

  static bool IsHex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  bool Step(unsigned char c) {
    switch (state_) {
      case State::kBeginValueOrEmpty:
        if (IsJSONSpace(c)) return true;
        if (c == ']') return EndValue(c);
        return BeginValue(c);
      case State::kBeginValue:
        return BeginValue(c);
      case State::kBeginStringOrEmpty:
        if (IsJSONSpace(c)) return true;
        if (c == '}') {
          // EndValue accepts '}' only after a value, so the entry is relabelled to let an empty
          // object close.
          stack_.back() = Parse::kObjectValue;
          return EndValue(c);
        }
        [[fallthrough]];
      case State::kBeginString:
        if (IsJSONSpace(c)) return true;
        if (c == '"') {
          state_ = State::kInString;
          return true;
        }
        return Error(c, "looking for beginning of object key string");
      case State::kEndValue:
        return EndValue(c);
      case State::kEndTop:
        return EndTop(c);
      case State::kInString:
        if (c == '"') {
          // The closing quote is consumed here, so EndValue runs on the next byte. A string that
          // is the whole document is therefore completed by the space fed at the end.
          state_ = State::kEndValue;
          return true;
        }
        if (c == '\\') {
          state_ = State::kInStringEsc;
          return true;
        }
        // Raw control characters are refused, while bytes from 0x80 up pass unchecked; Decoder
        // replaces invalid UTF-8 later.
        if (c < 0x20) return Error(c, "in string literal");
        return true;
      case State::kInStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            state_ = State::kInString;
            return true;
          case 'u':
            hex_left_ = 4;
            state_ = State::kInStringEscU;
            return true;
        }
        return Error(c, "in string escape code");
      case State::kInStringEscU:
        if (!IsHex(c)) return Error(c, "in \\u hexadecimal character escape");
        // Only the count and the digits are checked, so a lone surrogate passes and is dealt with
        // when decoding.
        if (--hex_left_ == 0) state_ = State::kInString;
        return true;
      case State::kNeg:
        if (c == '0') {
          state_ = State::k0;
          return true;
        }
        if (c >= '1' && c <= '9') {
          state_ = State::k1;
          return true;
        }
        return Error(c, "in numeric literal");
      case State::k1:
        if (c >= '0' && c <= '9') return true;
        [[fallthrough]];
      case State::k0:
        if (c == '.') {
          state_ = State::kDot;
          return true;
        }
        if (c == 'e' || c == 'E') {
          state_ = State::kE;
          return true;
        }
        return EndValue(c);
      case State::kDot:
        if (c >= '0' && c <= '9') {
          state_ = State::kDot0;
          return true;
        }
        return Error(c, "after decimal point in numeric literal");
      case State::kDot0:
        if (c >= '0' && c <= '9') return true;
        if (c == 'e' || c == 'E') {
          state_ = State::kE;
          return true;
        }
        return EndValue(c);
      case State::kE:
        if (c == '+' || c == '-') {
          state_ = State::kESign;
          return true;
        }
        // The sign is optional, so a byte that is no sign must be the first exponent digit.
        [[fallthrough]];
      case State::kESign:
        if (c >= '0' && c <= '9') {
          state_ = State::kE0;
          return true;
        }
        return Error(c, "in exponent of numeric literal");
      case State::kE0:
        if (c >= '0' && c <= '9') return true;
        return EndValue(c);
      case State::kLiteral:
        if (c != static_cast<unsigned char>(literal_[0])) {
          return Error(c, "in literal " + literal_name_ + " (expecting " +
                              QuoteChar(static_cast<unsigned char>(literal_[0])) + ")");
        }
        literal_.erase(0, 1);
        if (literal_.empty()) state_ = State::kEndValue;
        return true;
    }
    return true;
  }

  State state_ = State::kBeginValue;
  // One entry per open array or object, the innermost last; empty at the top level.
  std::vector<Parse> stack_;
  bool end_top_ = false;
  int hex_left_ = 0;
  std::string literal_;
  std::string literal_name_;
  std::string err_;
};

// ---- Decoding a checked document -----------------------------------------------------------

class Decoder {
 public:
  // The text must have passed Scanner::Check and must outlive the decoder, which keeps only a view
  // of it. The methods read data_[pos_] without testing for the end, since the check has shown
  // that every token is complete.
  explicit Decoder(std::string_view data) : data_(data) {}

  Value Decode(JSONInto into) {
    SkipSpace();
    char c = data_[pos_];
    // The first character settles whether the shape fits. On a mismatch nothing is parsed, and the
    // caller gets an empty container along with the error. null fits both targets and is turned
    // into an empty container below.
    if (into == JSONInto::kMap && c != '{' && c != 'n') {
      SaveTypeError(KindOf(c), "map[string]interface {}");
      return Value::NewMap();
    }
    if (into == JSONInto::kSlice && c != '[' && c != 'n') {
      SaveTypeError(KindOf(c), "[]interface {}");
      return Value::NewList();
    }
    Value v = ParseValue();
    if (v.IsNil()) {
      if (into == JSONInto::kMap) return Value::NewMap();
      if (into == JSONInto::kSlice) return Value::NewList();
    }
    return v;
  }

  const Error& error() const { return error_; }

 private:
  static std::string KindOf(char c) {
    switch (c) {
      case '{':
        return "object";
      case '[':
        return "array";
      case '"':
        return "string";
      case 't':
      case 'f':
        return "bool";
      // Digits and the minus sign end up here; null does not, because Decode lets it through
      // before asking.
      default:
        return "number";
    }
  }

  void SaveTypeError(const std::string& what, const std::string& type) {
    // Only the first error is kept. Decoding goes on after it, so the rest of the document still
    // reaches the caller.
    if (error_.IsNull()) {
      error_ = PlainError("json: cannot unmarshal " + what + " into Go value of type " + type);
    }
  }

  void SkipSpace() {
    while (pos_ < data_.size() && IsJSONSpace(static_cast<unsigned char>(data_[pos_]))) ++pos_;
  }

  // Leaves pos_ just behind the value, which the loops below depend on to find the comma or
  // closing bracket.
  Value ParseValue() {
    SkipSpace();
    char c = data_[pos_];
    switch (c) {
      case '{': {
        ++pos_;
        Value m = Value::NewMap();
        SkipSpace();
        if (data_[pos_] == '}') {
          ++pos_;
          return m;
        }
        while (true) {
          SkipSpace();
          std::string key = ParseString();
          SkipSpace();
          ++pos_;  // ':'
          Value v = ParseValue();
          // Assignment overwrites an earlier entry, so {"a":1,"a":2} yields 2.
          m.AsMap()->items[key] = std::move(v);
          SkipSpace();
          // Consumes either the comma or the closing brace; the check has ruled out anything else.
          if (data_[pos_++] == '}') return m;
        }
      }
      case '[': {
        ++pos_;
        std::vector<Value> items;
        SkipSpace();
        if (data_[pos_] == ']') {
          ++pos_;
          return Value::NewList();
        }
        while (true) {
          items.push_back(ParseValue());
          SkipSpace();
          if (data_[pos_++] == ']') return Value::NewList(std::move(items));
        }
      }
      case '"':
        return Value(ParseString());
      case 't':
        pos_ += 4;
        return Value(true);
      case 'f':
        pos_ += 5;
        return Value(false);
      case 'n':
        pos_ += 4;
        return Value();
      default: {
        size_t start = pos_;
        // Taking every number character cannot run into the next token, since the check made sure
        // that a delimiter follows.
        while (pos_ < data_.size()) {
          char d = data_[pos_];
          if ((d >= '0' && d <= '9') || d == '-' || d == '+' || d == '.' || d == 'e' || d == 'E') {
            ++pos_;
          } else {
            break;
          }
        }
        std::string_view lit = data_.substr(start, pos_ - start);
        auto f = golang::ParseFloat(lit);
        if (!f) {
          // A literal that ParseFloat refuses leaves nil in its place and does not stop the
          // decoding.
          SaveTypeError("number " + std::string(lit), "float64");
          return Value();
        }
        return Value(*f);
      }
    }
  }

  static int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  }

  // Reads four digits, highest first: 00e9 gives 233. The check has made sure that all four are
  // hexadecimal.
  char32_t Hex4(size_t at) const {
    char32_t r = 0;
    for (size_t i = 0; i < 4; ++i) r = r * 16 + static_cast<char32_t>(HexVal(data_[at + i]));
    return r;
  }

  // A string token at pos_ (already checked), unquoted as Go unquotes it.
  std::string ParseString() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      char c = data_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        char e = data_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            char32_t r = Hex4(pos_);
            pos_ += 4;
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate pairs with an immediately following \u low surrogate.
              if (data_.substr(pos_, 2) == "\\u") {
                char32_t r2 = Hex4(pos_ + 2);
                if (r2 >= 0xDC00 && r2 < 0xE000) {
                  pos_ += 6;
                  golang::AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
                  // Leaves the switch, so the replacement character below is not appended as well.
                  break;
                }
              }
              // pos_ still stands before whatever follows the unpaired half, so a second escape is
              // decoded on its own in the next round.
              golang::AppendRune(out, golang::kRuneError);
            } else if (r >= 0xDC00 && r < 0xE000) {
              golang::AppendRune(out, golang::kRuneError);
            } else {
              golang::AppendRune(out, r);
            }
            break;
          }
          default:
            // The quote, the backslash and the slash stand for themselves.
            out.push_back(e);
        }
        continue;
      }
      auto [r, n] = golang::DecodeRune(data_.substr(pos_));
      // A length of 1 marks an invalid byte. A U+FFFD that is really in the text takes three bytes
      // and is copied like any other rune.
      if (r == golang::kRuneError && n == 1) {
        golang::AppendRune(out, golang::kRuneError);
      } else {
        out.append(data_.substr(pos_, n));
      }
      pos_ += n;
    }
  }

  std::string_view data_;
  size_t pos_ = 0;
  Error error_;
};

}  // namespace

Result<std::string> MarshalJSON(const Value& v, bool escape_html) {
  std::string out;
  // On failure the text written so far is dropped with out, so callers never see half a document.
  ZARN_TRY(Encode(v, escape_html, out, 0));
  return out;
}

Result<std::string> MarshalIndentJSON(const Value& v) {
  ZARN_ASSIGN_OR_RETURN(std::string compact, MarshalJSON(v, true));
  return Indent(compact);
}

namespace {
bool HasObjects(const Value& v, int depth) {
  // Cyclic data would never end without this cut; anything deeper counts as holding no objects.
  if (depth > kMaxNesting) return false;
  switch (v.kind()) {
    case Kind::kObject:
      return true;
    case Kind::kList:
      for (const Value& item : v.AsList()->items) {
        if (HasObjects(item, depth + 1)) return true;
      }
      return false;
    case Kind::kMap:
      for (const auto& [k, item] : v.AsMap()->items) {
        if (HasObjects(item, depth + 1)) return true;
      }
      return false;
    default:
      return false;
  }
}
}  // namespace

Result<Value> ReplaceObjectsByJSON(const Value& v) {
  // Most values hold no objects: hand them back untouched.
  if (!HasObjects(v, 0)) return v;
  // Once one object is found the whole value makes the round trip, not just the object, so an int
  // beside it comes back as a float64.
  ZARN_ASSIGN_OR_RETURN(std::string text, MarshalJSON(v, false));
  JSONDecoded d = UnmarshalJSON(text);
  if (d.error) return std::unexpected(d.error);
  return d.value;
}

JSONDecoded UnmarshalJSON(std::string_view text, JSONInto into) {
  JSONDecoded out;
  Scanner scanner;
  std::string err = scanner.Check(text);
  if (!err.empty()) {
    out.error = PlainError(err);
    // After a syntax error nothing is decoded. A map or list target still gets an empty container,
    // and the plain target stays nil.
    if (into == JSONInto::kMap) out.value = Value::NewMap();
    if (into == JSONInto::kSlice) out.value = Value::NewList();
    return out;
  }
  Decoder d(text);
  // Decode must run before error() is read, because it is what records a type error.
  out.value = d.Decode(into);
  out.error = d.error();
  return out;
}

}  // namespace zarn::tmpl::funcs
