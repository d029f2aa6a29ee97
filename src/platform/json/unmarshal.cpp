/*
 * Reads JSON text into dynamic values in two passes. Unmarshal first drives a Scanner over the
 * bytes, a state machine that finds syntax errors without building anything; only when it accepts
 * the whole text does a Decoder walk the same bytes again and build the value. The Decoder
 * therefore indexes mostly without bounds checks and must not be run on unchecked text. Type
 * errors do not stop it: the first is kept and returned next to the value. The functions at the
 * end word those type errors and look up object members.
 */
#include "platform/json/unmarshal.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "platform/golang/base64.h"
#include "platform/golang/quote.h"
#include "platform/golang/strconv.h"
#include "platform/golang/strconv_float.h"
#include "platform/golang/strings.h"
#include "platform/golang/utf8.h"

namespace zarn::json {
namespace {

using value::Value;

// encoding/json's limit on nesting when reading.
constexpr int kMaxScanDepth = 10000;

// The checker runs over the whole text first, so the decoder below meets only valid JSON and
// the syntax errors carry Go's scanner texts.

std::string QuoteChar(unsigned char c) {
  // Quote escapes a double quote but not a single one, the reverse of what is needed between
  // single quotes, so both are spelled out here. Other bytes are taken as code points: the scanner
  // sees "é" as two bytes and reports the first, 0xC3, as 'Ã'.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  golang::AppendRune(rune, c);
  std::string q = golang::Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

bool IsJSONSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Checks one document and is then spent, since nothing resets its fields. state_ says what the
// next byte may be, stack_ what each open object or array is waiting for, innermost last.
class Scanner {
 public:
  // Checks the whole document; the error text of Go's checkValid, or "".
  std::string Check(std::string_view data) {
    for (unsigned char c : data) {
      if (!Step(c)) return err_;
    }
    // At the end a space is fed: it completes numbers and literals that need a delimiter.
    if (end_top_) return "";
    // For "12" the blank ends the number and with it the document. For "[1" it ends the number but
    // leaves the array open, and for empty text it is skipped as leading space; both give the
    // message below.
    if (!Step(' ')) return err_;
    if (end_top_) return "";
    return "unexpected end of JSON input";
  }

 private:
  // A state names the last thing read or the next one expected. After k0 no further digit is
  // taken, which is how "01" is refused, while k1 goes on taking digits.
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
  // An object's entry alternates between key and value; an array's stays the same until it is
  // popped.
  enum class Parse { kObjectKey, kObjectValue, kArrayValue };

  bool Error(unsigned char c, std::string_view context) {
    err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
    return false;
  }

  bool Push(unsigned char c, Parse p, State next) {
    stack_.push_back(p);
    // Tested after the push, so 10000 open containers pass and the next one fails.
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
        // The first letter is already consumed; literal_ holds those still to come.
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
    if (c >= '1' && c <= '9') {
      state_ = State::k1;
      return true;
    }
    return Error(c, "looking for beginning of value");
  }

  // Handles the byte after a finished value. A number has no closing mark, so the byte that ends
  // it is passed straight here from the number states; strings and literals reach this on the
  // following byte through kEndValue.
  bool EndValue(unsigned char c) {
    if (stack_.empty()) {
      state_ = State::kEndTop;
      end_top_ = true;
      return EndTop(c);
    }
    if (IsJSONSpace(c)) {
      state_ = State::kEndValue;
      return true;
    }
    switch (stack_.back()) {
      case Parse::kObjectKey:
        if (c == ':') {
          // In {"a":1} the colon turns the entry into a value, so that after the "1" a comma or
          // "}" is accepted and a second colon is not.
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

  // Closing the outermost container completes the document at once, without waiting for a
  // delimiter.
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
          // An empty object never gets to a value, so its entry is switched by hand for EndValue
          // to accept the brace. After a comma the state is kBeginString, which has no such case,
          // so {"a":1,} is an error.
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
          state_ = State::kEndValue;
          return true;
        }
        if (c == '\\') {
          state_ = State::kInStringEsc;
          return true;
        }
        // Raw control bytes must be escaped. Bytes from 0x80 on pass unchecked here; ParseString
        // replaces malformed UTF-8.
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
        // For "true" literal_ goes from "rue" to "ue", "e" and empty, and the value is then
        // finished.
        if (literal_.empty()) state_ = State::kEndValue;
        return true;
    }
    return true;
  }

  State state_ = State::kBeginValue;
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
  // Both the text and the order are borrowed and have to outlive the decoder; a null order means
  // that none is recorded.
  Decoder(std::string_view data, KeyOrder* order) : data_(data), order_(order) {}

  Value Decode(Into into) {
    SkipSpace();
    char c = data_[pos_];
    // A null is let through and becomes an empty container further down. Anything else of the
    // wrong kind yields an empty container plus the error, and the rest of the text is not
    // decoded.
    if (into == Into::kMap && c != '{' && c != 'n') {
      SaveTypeError(KindOf(c), "map[string]interface {}");
      return Value::NewMap();
    }
    if (into == Into::kSlice && c != '[' && c != 'n') {
      SaveTypeError(KindOf(c), "[]interface {}");
      return Value::NewList();
    }
    Value v = ParseValue();
    if (v.IsNil()) {
      if (into == Into::kMap) return Value::NewMap();
      if (into == Into::kSlice) return Value::NewList();
    }
    return v;
  }

  const Error& error() const { return error_; }

 private:
  // Null has no case because Decode does not call this for it; the default is reached by digits
  // and "-".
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
      default:
        return "number";
    }
  }

  void SaveTypeError(const std::string& what, const std::string& type) {
    if (error_.IsNull()) {
      error_ = UnmarshalTypeError(what, "", type);
    }
  }

  void SkipSpace() {
    while (pos_ < data_.size() && IsJSONSpace(static_cast<unsigned char>(data_[pos_]))) ++pos_;
  }

  // Recurses once for each nested container; the scanner's depth limit is what bounds the stack.
  // On return pos_ stands just past the value.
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
        std::vector<std::string> keys;
        while (true) {
          SkipSpace();
          std::string key = ParseString();
          SkipSpace();
          ++pos_;  // ':'
          Value v = ParseValue();
          // Copied before the next statement moves the key away.
          if (order_ != nullptr) keys.push_back(key);
          // A repeated key overwrites: {"a":1,"a":2} gives 2.
          m.AsMap()->items[std::move(key)] = std::move(v);
          SkipSpace();
          if (data_[pos_++] == '}') break;
        }
        if (order_ != nullptr) RecordOrder(*m.AsMap(), std::move(keys));
        return m;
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
        // The grammar is already right, so this is a number out of range such as 1e400. It becomes
        // null and decoding goes on: [1e400,2] gives [null,2] and an error.
        if (!f) {
          SaveTypeError("number " + std::string(lit), "float64");
          return Value();
        }
        return Value(*f);
      }
    }
  }

  // The keys in text order, a repeated key where it stands last.
  void RecordOrder(const value::MapData& object, std::vector<std::string> keys) {
    // The counts differ only when a key was repeated. Keys a, b, a are read backwards as a, b, the
    // remaining a being skipped, and turned round again to b, a.
    if (keys.size() != object.items.size()) {
      std::unordered_set<std::string_view> seen;
      std::vector<std::string> last;
      for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        if (seen.insert(*it).second) last.push_back(*it);
      }
      keys.assign(last.rbegin(), last.rend());
    }
    order_->keys[&object] = std::move(keys);
  }

  static int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  }

  // Four digits, most significant first: "00e9" gives 0xE9. The scanner has checked that they are
  // there.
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
                  break;
                }
              }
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
      // A width of 1 marks a malformed byte, which is replaced alone; U+FFFD properly written in
      // the text has a width of 3 and is copied.
      if (r == golang::kRuneError && n == 1) {
        golang::AppendRune(out, golang::kRuneError);
      } else {
        out.append(data_.substr(pos_, n));
      }
      pos_ += n;
    }
  }

  std::string_view data_;
  KeyOrder* order_;
  size_t pos_ = 0;
  Error error_;
};

}  // namespace

const std::vector<std::string>* KeyOrder::Of(const value::MapData* object) const {
  auto it = keys.find(object);
  return it == keys.end() ? nullptr : &it->second;
}

Decoded Unmarshal(std::string_view text, Into into, KeyOrder* order) {
  Decoded out;
  Scanner scanner;
  std::string err = scanner.Check(text);
  // The decoder is skipped on a syntax error; the value is then an empty container for kMap and
  // kSlice, and otherwise whatever a fresh Decoded holds.
  if (!err.empty()) {
    out.error = PlainError(err);
    if (into == Into::kMap) out.value = Value::NewMap();
    if (into == Into::kSlice) out.value = Value::NewList();
    return out;
  }
  Decoder d(text, order);
  out.value = d.Decode(into);
  out.error = d.error();
  return out;
}

std::string_view TypeName(const value::Value& v) {
  switch (v.kind()) {
    case value::Kind::kBool:
      return "bool";
    case value::Kind::kString:
      return "string";
    case value::Kind::kList:
      return "array";
    case value::Kind::kMap:
    case value::Kind::kAnyMap:
      return "object";
    default:
      return v.IsNumber() ? "number" : "null";
  }
}

Error UnmarshalTypeError(std::string_view what, std::string_view field, std::string_view go_type) {
  if (field.empty()) {
    return Errorf("json: cannot unmarshal {} into Go value of type {}", what, go_type);
  }
  return Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", what, field,
                go_type);
}

const value::Value* FindField(const value::Map& object, std::string_view name) {
  auto exact = object->items.find(std::string(name));
  // An exact name wins over folded ones; among several folded matches the first in the map's order
  // is taken. The result points into the object, so it lasts no longer than that member.
  if (exact != object->items.end()) return &exact->second;
  for (const auto& [key, v] : object->items) {
    if (golang::EqualFoldASCII(key, name)) return &v;
  }
  return nullptr;
}

}  // namespace zarn::json
