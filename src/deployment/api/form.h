#pragma once

// Reading multipart/form-data requests in handlers. The body is parsed once per request, on the
// first call of any of these helpers; later calls reuse it. At most kFormMaxMemory bytes of file
// content stay in memory; larger files go to temporary files owned by the request, removed when
// the request ends on every path. Query-string values come before those of the body.
//
// A body that does not parse (not multipart/form-data, broken boundary, truncated, temporary
// file failure) fails every helper with "parse form error" and status 400.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/http/multipart_form.h"
#include "platform/http/request.h"
#include "platform/json/decode_struct.h"

namespace zarn::deployment {

inline constexpr int64_t kFormMaxMemory = 32 << 20;

// All values of the field `key`, query first, then the body's in the order sent; an absent
// field gives an empty list.
[[nodiscard]] Result<std::vector<std::string>> ReadFormValues(http::Request& r,
                                                              std::string_view key);

// All file parts of the field `key` in the order sent; an absent field gives an empty list. The
// headers belong to the request and are valid until it ends.
[[nodiscard]] Result<std::vector<const http::FileHeader*>> ReadFormFiles(http::Request& r,
                                                                         std::string_view key);

// Decodes the first value of the field `key` as JSON onto `type`. An absent or empty field
// gives false and leaves the target alone; a text that does not parse or does not fit the type
// gives "json parse form error" with status 400.
[[nodiscard]] Result<bool> ReadFormValueJSON(http::Request& r, std::string_view key,
                                             const json::StructType& type);

}  // namespace zarn::deployment
