#pragma once

// Text helpers shared by the YAML units (not part of the library's interface).

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/value/value.h"

namespace zarn::yaml {

// Go's base64.StdEncoding.DecodeString: padding required, CR and LF skipped anywhere.
// Fails with "yaml: !!binary value contains invalid base64 data".
Result<std::string> DecodeBase64(std::string_view s);

// yaml.v2's encodeBase64: standard base64 cut into lines of 70 characters, each line ended by
// "\n" when there is more than one.
std::string EncodeBase64Lines(std::string_view s);

}  // namespace zarn::yaml
