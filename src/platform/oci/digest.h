#pragma once

// Content digests of the form "algorithm:encoded" (sha256:<64 hex>, ...), validated by the rules
// of the OCI digest format: the algorithms sha256, sha384 and sha512 are known and need lower-case
// hex of exactly their size; other algorithms of valid shape are reported as unsupported.

#include <string_view>

#include "base/error.h"

namespace zarn::oci {

// "invalid checksum digest format"
const Error& ErrDigestInvalidFormat();
// "invalid checksum digest length"
const Error& ErrDigestInvalidLength();
// "unsupported digest algorithm"
const Error& ErrDigestUnsupported();

// Checks a digest text. Returns one of the three errors above (compare with Error::Is).
[[nodiscard]] Result<void> ValidateDigest(std::string_view digest);

}  // namespace zarn::oci
