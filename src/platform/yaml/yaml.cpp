#include "platform/yaml/yaml.h"

#include <cmath>
#include <unordered_set>
#include <vector>

#include "platform/golang/base64.h"
#include "platform/golang/strconv_float.h"
#include "platform/golang/utf8.h"
#include "platform/json/unmarshal.h"
#include "platform/json/writer.h"
#include "platform/value/go_syntax.h"
#include "platform/yaml/text_util.h"

namespace zarn::yaml {

namespace {

using value::Kind;
using value::Value;

// Go's encoding/json looks for cycles once values nest this deep, and fails on one ("encountered a
// cycle via ..."). Values nested deeper than kMaxJSONDepth are refused as well, which Go does not
// do, to keep the stack safe.
constexpr int kCycleCheckFrom = 1000;
constexpr int kMaxJSONDepth = 2000;

// encoding/json replaces every byte that is not part of valid UTF-8 with U+FFFD.
std::string SanitizeUTF8(const std::string& s) {
  if (golang::ValidUTF8(s)) return s;
  std::string out;
  out.reserve(s.size() + 8);
  std::string_view rest = s;
  while (!rest.empty()) {
    auto [r, n] = golang::DecodeRune(rest);
    if (r == golang::kRuneError && n == 1) {
      golang::AppendRune(out, golang::kRuneError);
    } else {
      out.append(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  return out;
}

// Characters below 0x20 are escaped in JSON, so only the raw ones matter.
bool ReaderAllows(char32_t r) {
  return r < 0x20 || r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0x7E) || r == 0x85 ||
         (r >= 0xA0 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

constexpr std::string_view kNEL = "\xC2\x85";

// What yaml.v2 reads back from a string that encoding/json wrote. JSON escapes control
// characters, quotes, backslashes, <, >, &, U+2028 and U+2029, and those come back unchanged;
// the rest is raw text inside a double-quoted YAML scalar, where the YAML reader refuses DEL,
// C1 controls and U+FFFE/U+FFFF, and NEL is a line break that folds with the spaces around it.
// `line` counts the NELs met so far in the whole JSON text, which is what error lines count.
Result<std::string> ThroughYAMLScalar(const std::string& s, size_t* line) {
  std::string_view rest = s;
  while (!rest.empty()) {
    auto [r, n] = golang::DecodeRune(rest);
    if (!ReaderAllows(r))
      return std::unexpected(PlainError("yaml: control characters are not allowed"));
    rest.remove_prefix(n);
  }
  if (s.find(kNEL) == std::string::npos) return s;
  std::string out;
  size_t i = 0;
  auto at_nel = [&](size_t j) { return s.compare(j, 2, kNEL) == 0; };
  for (;;) {
    // A document marker at the start of a line ends the scalar in error.
    if (i >= 2 && at_nel(i - 2) && (s.compare(i, 3, "---") == 0 || s.compare(i, 3, "...") == 0)) {
      size_t k = i + 3;
      // The closing quote follows the last character, and it is no blank.
      if (k < s.size() && (s[k] == ' ' || at_nel(k))) {
        return std::unexpected(
            Errorf("yaml: line {}: found unexpected document indicator", *line + 1));
      }
    }
    while (i < s.size() && s[i] != ' ' && !at_nel(i)) out += s[i++];
    if (i == s.size()) break;
    std::string spaces;
    bool broke = false;
    size_t extra_breaks = 0;
    while (i < s.size() && (s[i] == ' ' || at_nel(i))) {
      if (s[i] == ' ') {
        if (!broke) spaces += ' ';
        ++i;
        continue;
      }
      ++*line;
      if (!broke) {
        broke = true;
        spaces.clear();
      } else {
        ++extra_breaks;
      }
      i += 2;
    }
    if (!broke) {
      out += spaces;
    } else if (extra_breaks == 0) {
      out += ' ';
    } else {
      out.append(extra_breaks, '\n');
    }
    if (i == s.size()) break;
  }
  return out;
}

Error UnsupportedValue(const std::string& what) {
  return Errorf("json: unsupported value: {}", what);
}

// Walks a value the way Go's JSON encoder does and hands every part to the visitor; shared by
// the JSON round trip (decode side) and Marshal (encode side).
class JSONWalker {
 public:
  // How a number comes back: as float64 (encoding/json into interface{}) or with the kinds
  // yaml.v2 gives the JSON text (sigs.k8s.io/yaml's JSONToYAML).
  enum class Numbers { kFloat64, kYAML };
  explicit JSONWalker(Numbers numbers) : numbers_(numbers) {}

  // The first problem yaml.v2 would meet reading the JSON text back (kYAML only); reported
  // after the walk, as encoding errors come first.
  const Error& yaml_error() const { return yaml_error_; }

  Result<Value> Walk(const Value& v, int depth) {
    switch (v.kind()) {
      case Kind::kNil:
      case Kind::kBool:
        return v;
      case Kind::kString:
        return Value(String(v.AsString()));
      case Kind::kInt:
      case Kind::kInt64:
        if (numbers_ == Numbers::kFloat64) return Value::Float64(static_cast<double>(v.AsInt()));
        return Value::Int(v.AsInt());
      case Kind::kUint64:
        if (numbers_ == Numbers::kFloat64) {
          return Value::Float64(static_cast<double>(v.AsUint64()));
        }
        return ResolveScalar11(std::to_string(v.AsUint64()));
      case Kind::kFloat64: {
        double f = v.AsFloat();
        if (std::isnan(f) || std::isinf(f)) {
          return std::unexpected(UnsupportedValue(golang::FormatFloat(f, 'g', -1)));
        }
        if (numbers_ == Numbers::kFloat64) return v;
        // NaN and infinities were refused above, so the JSON text exists.
        return ResolveScalar11(*json::FormatNumber(f));
      }
      case Kind::kList: {
        // encoding/json writes a []byte as a base64 string.
        if (value::IsByteList(v))
          return Value(String(golang::Base64Encode(value::ByteListBytes(v))));
        ZARN_TRY(Enter(v.AsList().get(), v, depth));
        std::vector<Value> items;
        items.reserve(v.AsList()->items.size());
        for (const Value& item : v.AsList()->items) {
          ZARN_ASSIGN_OR_RETURN(Value x, Walk(item, depth + 1));
          items.push_back(std::move(x));
        }
        Leave(depth);
        return Value::NewList(std::move(items));
      }
      case Kind::kMap: {
        ZARN_TRY(Enter(v.AsMap().get(), v, depth));
        Value out = Value::NewMap();
        auto& items = out.AsMap()->items;
        for (const auto& [k, x] : v.AsMap()->items) {
          // Keys are JSON strings too (two that differ only in invalid bytes merge), written
          // before their values.
          std::string key = String(k);
          ZARN_ASSIGN_OR_RETURN(Value y, Walk(x, depth + 1));
          items[std::move(key)] = std::move(y);
        }
        Leave(depth);
        return out;
      }
      case Kind::kAnyMap:
      case Kind::kObject:
        return std::unexpected(Errorf("json: unsupported type: {}", v.GoTypeName()));
    }
    return Value();
  }

 private:
  std::string String(const std::string& s) {
    std::string clean = SanitizeUTF8(s);
    if (numbers_ != Numbers::kYAML) return clean;
    auto read = ThroughYAMLScalar(clean, &yaml_lines_);
    if (!read) {
      // The YAML reader checks characters ahead of the scanner, so a refused character wins
      // over a scanner error met earlier in the text.
      bool reader = read.error().Text().find("control characters") != std::string::npos;
      if (!yaml_error_ || (reader && !yaml_error_is_reader_)) {
        yaml_error_ = read.error();
        yaml_error_is_reader_ = reader;
      }
      return clean;
    }
    return std::move(*read);
  }

  Result<void> Enter(const void* p, const Value& v, int depth) {
    if (depth >= kMaxJSONDepth) {
      return std::unexpected(
          UnsupportedValue("nested deeper than " + std::to_string(kMaxJSONDepth)));
    }
    if (depth >= kCycleCheckFrom) {
      if (!path_.insert(p).second) {
        return std::unexpected(UnsupportedValue("encountered a cycle via " + v.GoTypeName()));
      }
      path_stack_.push_back(p);
    }
    return {};
  }
  void Leave(int depth) {
    if (depth >= kCycleCheckFrom) {
      path_.erase(path_stack_.back());
      path_stack_.pop_back();
    }
  }

  Numbers numbers_;
  size_t yaml_lines_ = 0;
  Error yaml_error_;
  bool yaml_error_is_reader_ = false;
  std::unordered_set<const void*> path_;
  std::vector<const void*> path_stack_;
};

Result<Value> ToJSONCompatibleAt(const Value& v, int depth);

Result<std::string> JSONKey(const Value& k, const Value& v) {
  switch (k.kind()) {
    case Kind::kString:
      return k.AsString();
    case Kind::kInt:
    case Kind::kInt64:
      return std::to_string(k.AsInt());
    case Kind::kFloat64: {
      std::string s = golang::FormatFloat(k.AsFloat(), 'g', -1, 32);
      if (s == "+Inf") return std::string(".inf");
      if (s == "-Inf") return std::string("-.inf");
      if (s == "NaN") return std::string(".nan");
      return s;
    }
    case Kind::kBool:
      return std::string(k.AsBool() ? "true" : "false");
    default: {
      std::string type = k.kind() == Kind::kNil ? "%!s(<nil>)" : k.GoTypeName();
      return std::unexpected(Errorf("Unsupported map key of type: {}, key: {}, value: {}", type,
                                    value::GoSyntax(k), value::GoSyntax(v)));
    }
  }
}

Result<Value> ToJSONCompatibleAt(const Value& v, int depth) {
  if (depth > kMaxJSONDepth) {
    return std::unexpected(UnsupportedValue("nested deeper than " + std::to_string(kMaxJSONDepth)));
  }
  switch (v.kind()) {
    case Kind::kAnyMap: {
      Value out = Value::NewMap();
      auto& items = out.AsMap()->items;
      for (const auto& [k, x] : v.AsAnyMap()->items) {
        ZARN_ASSIGN_OR_RETURN(std::string key, JSONKey(k, x));
        ZARN_ASSIGN_OR_RETURN(Value y, ToJSONCompatibleAt(x, depth + 1));
        items[std::move(key)] = std::move(y);
      }
      return out;
    }
    case Kind::kList: {
      std::vector<Value> items;
      items.reserve(v.AsList()->items.size());
      for (const Value& x : v.AsList()->items) {
        ZARN_ASSIGN_OR_RETURN(Value y, ToJSONCompatibleAt(x, depth + 1));
        items.push_back(std::move(y));
      }
      return Value::NewList(std::move(items));
    }
    default:
      return v;
  }
}

// ToJSONCompatible and the JSON round trip in one pass over a value nobody else holds, taking it
// apart as it goes so that the two trees do not both stay in memory. NaN and infinities stay in
// place and are reported by the caller, in JSON order, after the keys have all been converted:
// Go converts every key before it encodes anything.
Result<Value> ConsumeToJSON(Value v, int depth, bool* unsupported_number) {
  if (depth > kMaxJSONDepth) {
    return std::unexpected(UnsupportedValue("nested deeper than " + std::to_string(kMaxJSONDepth)));
  }
  switch (v.kind()) {
    case Kind::kInt:
    case Kind::kInt64:
      return Value::Float64(static_cast<double>(v.AsInt()));
    case Kind::kUint64:
      return Value::Float64(static_cast<double>(v.AsUint64()));
    case Kind::kFloat64:
      if (std::isnan(v.AsFloat()) || std::isinf(v.AsFloat())) *unsupported_number = true;
      return v;
    case Kind::kString:
      if (golang::ValidUTF8(v.AsString())) return v;
      return Value(SanitizeUTF8(v.AsString()));
    case Kind::kList: {
      for (Value& item : v.AsList()->items) {
        ZARN_ASSIGN_OR_RETURN(item, ConsumeToJSON(std::move(item), depth + 1, unsupported_number));
      }
      return v;
    }
    case Kind::kAnyMap: {
      Value out = Value::NewMap();
      auto& dst = out.AsMap()->items;
      auto& src = v.AsAnyMap()->items;
      for (auto& [k, x] : src) {
        ZARN_ASSIGN_OR_RETURN(std::string key, JSONKey(k, x));
        ZARN_ASSIGN_OR_RETURN(Value y, ConsumeToJSON(std::move(x), depth + 1, unsupported_number));
        dst.insert_or_assign(SanitizeUTF8(key), std::move(y));
        k = Value();
      }
      src.clear();
      src.shrink_to_fit();
      return out;
    }
    case Kind::kMap: {
      for (auto& [k, x] : v.AsMap()->items) {
        ZARN_ASSIGN_OR_RETURN(x, ConsumeToJSON(std::move(x), depth + 1, unsupported_number));
      }
      return v;
    }
    default:
      return v;
  }
}

}  // namespace

Result<Value> ToJSONCompatible(const Value& v2_value) { return ToJSONCompatibleAt(v2_value, 0); }

Result<Value> JSONRoundTrip(const Value& v) {
  JSONWalker walker(JSONWalker::Numbers::kFloat64);
  return walker.Walk(v, 0);
}

Result<Value> Unmarshal(std::string_view text, const UnmarshalOptions& options) {
  DecodeOptions decode_options{options.strict, options.limits};
  auto converted = [&]() -> Result<Value> {
    ZARN_ASSIGN_OR_RETURN(Value v2, UnmarshalV2(text, decode_options));
    bool unsupported_number = false;
    ZARN_ASSIGN_OR_RETURN(Value json, ConsumeToJSON(std::move(v2), 0, &unsupported_number));
    if (unsupported_number) ZARN_TRY(JSONRoundTrip(json));  // names the first one in JSON order
    return json;
  }();
  if (!converted)
    return std::unexpected(PlainWrap(converted.error(), "error converting YAML to JSON"));
  Value v = std::move(*converted);
  switch (options.target) {
    case JSONTarget::kInterface:
      return v;
    case JSONTarget::kMap:
      if (v.IsNil()) return Value::NewMap();
      if (v.kind() == Kind::kMap) return v;
      return std::unexpected(JSONStepError(
          json::UnmarshalTypeError(json::TypeName(v), "", "map[string]interface {}")));
    case JSONTarget::kSlice:
      if (v.IsNil()) return Value::NewList();
      if (v.kind() == Kind::kList) return v;
      return std::unexpected(
          JSONStepError(json::UnmarshalTypeError(json::TypeName(v), "", "[]interface {}")));
  }
  return v;
}

Error JSONStepError(const Error& json_error) {
  return PlainError(std::string(kJSONStepErrorPrefix) + json_error.Text(), json_error);
}

Result<std::string> Marshal(const Value& v) {
  JSONWalker walker(JSONWalker::Numbers::kYAML);
  auto json = walker.Walk(v, 0);
  if (!json) return std::unexpected(PlainWrap(json.error(), "error marshaling into JSON"));
  if (walker.yaml_error()) {
    return std::unexpected(PlainWrap(walker.yaml_error(), "error converting JSON to YAML"));
  }
  auto out = MarshalV2(*json);
  if (!out) return std::unexpected(PlainWrap(out.error(), "error converting JSON to YAML"));
  return out;
}

std::optional<std::string> CoerceToJSONString(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
    case Kind::kInt64:
      return std::to_string(v.AsInt());
    case Kind::kUint64:
      return std::to_string(v.AsUint64());
    case Kind::kFloat64:
      return golang::FormatFloat(v.AsFloat(), 'g', -1, 32);
    case Kind::kBool:
      return std::string(v.AsBool() ? "true" : "false");
    default:
      return std::nullopt;
  }
}

}  // namespace zarn::yaml
