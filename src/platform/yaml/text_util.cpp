/*
 * Wraps the Go-style base64 codec for YAML binary values, replacing its decode errors with one
 * fixed message and breaking long encoded text into lines.
 */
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
  // May be one too high: 140 characters give 3 though two lines are written, which only
  // over-reserves.
  size_t lines = enc.size() / kLine + 1;
  if (lines <= 1) return enc;
  std::string out;
  out.reserve(enc.size() + lines);
  for (size_t i = 0; i < enc.size(); i += kLine) {
    // append stops at the end of enc, so 72 characters become lines of 70 and 2.
    out.append(enc, i, kLine);
    out += '\n';
  }
  return out;
}

}  // namespace zarn::yaml
