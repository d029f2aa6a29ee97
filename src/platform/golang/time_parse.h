#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/golang/time_instant.h"

namespace zarn::golang {

// time.ParseInLocation: a zone named in the value that loc knows takes loc's offset; other
// offsets become fixed zones. Errors carry Go's ParseError texts ("parsing time \"x\" as
// \"2006\": cannot parse \"x\" as \"2006\"", "...: day out of range", "...: extra text: ...").
[[nodiscard]] Result<Time> ParseTime(std::string_view layout, std::string_view value,
                                     const LocationPtr& loc);

}  // namespace zarn::golang
