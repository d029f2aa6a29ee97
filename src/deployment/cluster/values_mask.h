#pragma once

// Chart values as the log may show them: the keys and the shape stay, every scalar leaf becomes
// "***". Values carry passwords and tokens; nothing of them but their structure is ever logged.

#include <string>

#include "platform/value/value.h"

namespace zarn::deployment {

// The same maps and lists (new ones), every non-null scalar replaced by "***"; nulls stay null, so
// that a merge of masked tables takes the same course as the merge of the tables themselves.
value::Value MaskValueLeaves(const value::Value& values);

// MaskValueLeaves written as YAML; "{}\n" for nil or an empty table.
std::string MaskedValuesYAML(const value::Value& values);

}  // namespace zarn::deployment
