#pragma once

// The text a release is stored as in a Secret's or ConfigMap's data under the key "release":
// base64 (standard, padded) of the gzip (best compression) of the release's JSON.

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/helm/storage/release.h"

namespace zarn::helm {

[[nodiscard]] Result<std::string> EncodeRelease(const Release& rel);

// Base64 (line ends skipped), then gunzip when the bytes start with the gzip magic 1f 8b 08,
// else the bytes are taken as plain JSON (records written before compression); then the JSON.
// Errors: the base64, gzip or JSON error text.
[[nodiscard]] Result<Release> DecodeRelease(std::string_view record);

}  // namespace zarn::helm
