#pragma once

// Deep merging of maps with the rules of mergo 1.0 (dario.cat/mergo) as Sprig's merge and
// mergeOverwrite use it on map[string]interface{}.
//
// For each key of src:
//   - a nil src value is copied only when overwriting;
//   - a map src value merges recursively into a map dst value (in place: nested dst maps are
//     changed); it replaces a missing or "empty" dst value, and when overwriting any dst value
//     that is not a map;
//   - a list src value replaces a missing or empty dst value, or any dst value when
//     overwriting, except that a non-empty dst value that is not a list is kept;
//   - any other src value replaces a missing or "empty" dst value (nil, false, 0, "", empty
//     list or map), or any value when overwriting.

#include "base/error.h"
#include "platform/value/value.h"

namespace zarn::tmpl::funcs {

// Merges src into dst (both maps with string keys). Fails only for structures nested deeper
// than a sane limit (maps that contain themselves).
[[nodiscard]] Result<void> MergoMerge(const value::Value& dst, const value::Value& src,
                                      bool overwrite);

}  // namespace zarn::tmpl::funcs
