#pragma once

// Compact JSON Web Tokens signed with PS512.

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/pki/key.h"

namespace zarn::pki {

// header.claims.signature, each part base64url without padding: the header
// {"alg":"PS512","typ":"JWT"}, the given claims JSON object as it is, and an RSASSA-PSS
// signature (SHA-512, largest salt) over "header.claims". Fails when the key cannot sign.
[[nodiscard]] Result<std::string> SignJwtPS512(const Key& private_key,
                                               std::string_view claims_json);

}  // namespace zarn::pki
