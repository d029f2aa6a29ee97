#pragma once

// The request readers shared by the handlers: the JSON body, and the numeric ids of path
// variables.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http/request.h"
#include "platform/json/decode_struct.h"

namespace zarn::deployment {

// A body whose first JSON value has not ended within this many bytes is refused.
inline constexpr size_t kMaxJSONBodyBytes = size_t{1} << 20;

// The extent of the first JSON value of `text` after leading white space, read as a streaming
// decoder reads it: what follows the value is not looked at. Answers "" when the text holds no
// value (empty or white space); a value cut short is "unexpected EOF". Syntax errors inside the
// value are left to the parser.
[[nodiscard]] Result<std::string_view> FirstJSONValue(std::string_view text);

enum class EmptyBody { kDefaults, kRefused };

// Reads the request body's first JSON value onto `type` (a fresh options value at its zero
// state): keys the type does not have are ignored, anything after the value is ignored.
// An empty body, and the literal null, leave the options at their defaults under
// EmptyBody::kDefaults; under kRefused both are refused. Errors: "json body error" with status
// 400 around the decoder's error.
[[nodiscard]] Result<void> ReadJSONBody(http::Request& r, const json::StructType& type,
                                        EmptyBody empty);

// The path variable `name` as a signed 32-bit id: optional sign, decimal or with a base prefix
// (0x, 0o or a leading 0, 0b), single underscores between digits. Errors: `message` ("invalid
// chart-id", "invalid image-id") with status 400 around the parse error.
[[nodiscard]] Result<int32_t> ReadIdVar(const http::Request& r, std::string_view name,
                                        std::string_view message);

}  // namespace zarn::deployment
