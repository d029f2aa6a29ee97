#include "platform/yaml/text_util.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "platform/golang/base64.h"
#include "platform/golang/quote.h"
#include "platform/golang/strconv_float.h"
#include "platform/value/key_order.h"

namespace zarn::yaml {

Result<std::string> DecodeBase64(std::string_view s) {
  Result<std::string> bytes = golang::Base64Decode(s);
  if (!bytes)
    return std::unexpected(PlainError("yaml: !!binary value contains invalid base64 data"));
  return bytes;
}

std::string EncodeBase64Lines(std::string_view s) {
  std::string enc = golang::Base64Encode(s);
  constexpr size_t kLine = 70;
  size_t lines = enc.size() / kLine + 1;
  if (lines <= 1) return enc;
  std::string out;
  out.reserve(enc.size() + lines);
  for (size_t i = 0; i < enc.size(); i += kLine) {
    out.append(enc, i, kLine);
    out += '\n';
  }
  return out;
}

std::string GoSyntax(const value::Value& v, bool top) {
  using value::Kind;
  switch (v.kind()) {
    case Kind::kNil:
      return top ? "<nil>" : "interface {}(nil)";
    case Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Kind::kInt:
    case Kind::kInt64:
      return std::to_string(v.AsInt());
    case Kind::kUint64:
      return fmt::format("0x{:x}", v.AsUint64());
    case Kind::kFloat64:
      return golang::FormatFloat(v.AsFloat(), 'g', -1);
    case Kind::kString:
      return golang::Quote(v.AsString());
    case Kind::kList: {
      std::string out = v.GoTypeName() + "{";
      bool first = true;
      for (const value::Value& item : v.AsList()->items) {
        if (!first) out += ", ";
        first = false;
        out += GoSyntax(item, false);
      }
      return out + "}";
    }
    case Kind::kMap:
    case Kind::kAnyMap: {
      std::vector<std::pair<value::Value, const value::Value*>> entries;
      if (v.kind() == Kind::kMap) {
        for (const auto& [k, x] : v.AsMap()->items) entries.emplace_back(value::Value(k), &x);
      } else {
        for (const auto& [k, x] : v.AsAnyMap()->items) entries.emplace_back(k, &x);
      }
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return value::CompareKeys(a.first, b.first) < 0;
      });
      std::string out = v.GoTypeName() + "{";
      bool first = true;
      for (const auto& [k, x] : entries) {
        if (!first) out += ", ";
        first = false;
        out += GoSyntax(k, v.kind() == Kind::kMap);
        out += ':';
        out += GoSyntax(*x, false);
      }
      return out + "}";
    }
    case Kind::kObject:
      return v.AsObject()->Format();
  }
  return "";
}

}  // namespace zarn::yaml
