#pragma once

// Go's encoding/base64: the standard and URL alphabets, padded and raw (unpadded).

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::golang {

enum class Base64Encoding {
  kStd,     // base64.StdEncoding: "+/", padded with "="
  kURL,     // base64.URLEncoding: "-_", padded
  kRawStd,  // base64.RawStdEncoding: no padding
  kRawURL,  // base64.RawURLEncoding
};

// EncodeToString.
std::string Base64Encode(std::string_view bytes, Base64Encoding enc = Base64Encoding::kStd);

// DecodeString, with Go's rules: "\r" and "\n" are skipped anywhere; padded encodings need the
// padding, raw ones refuse it; nothing may follow the padding but line ends. A bad input fails
// with Go's CorruptInputError text, `illegal base64 data at input byte N`, N counting the bytes
// of the input (line ends included).
Result<std::string> Base64Decode(std::string_view text, Base64Encoding enc = Base64Encoding::kStd);

}  // namespace zarn::golang
