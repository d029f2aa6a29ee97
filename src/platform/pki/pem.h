#pragma once

// PEM text: blocks of base64 between "-----BEGIN <type>-----" and "-----END <type>-----" lines,
// with any text before, between and after them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::pki {

struct PemBlock {
  std::string type;   // "CERTIFICATE", "RSA PRIVATE KEY", ...
  std::string bytes;  // the decoded contents (DER for certificates and keys)
};

// The first block of the text, or nothing when there is none or it does not decode.
std::optional<PemBlock> DecodeFirstPem(std::string_view text);

// Every block that decodes, in order; decoding stops at the first malformed block.
std::vector<PemBlock> DecodeAllPem(std::string_view text);

}  // namespace zarn::pki
