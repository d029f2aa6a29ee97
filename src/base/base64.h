#pragma once

#include <string>
#include <string_view>

namespace zarn::base {

// Standard base64 with padding (Go's base64.StdEncoding.EncodeToString).
std::string Base64Encode(std::string_view bytes);

}  // namespace zarn::base
