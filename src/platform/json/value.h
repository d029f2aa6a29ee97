#pragma once

#include <nlohmann/json_fwd.hpp>

#include "platform/value/value.h"

namespace zarn::json {

// A parsed document as Go's encoding/json decodes it into interface{}: objects are
// map[string]interface{}, arrays []interface{}, every number float64.
value::Value ToValue(const nlohmann::json& doc);

}  // namespace zarn::json
