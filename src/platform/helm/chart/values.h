#pragma once

// Chart values as Helm 3.16 combines them. A values table is a Value of kind kMap with element
// type "interface {}" (Go's map[string]interface{}); a nil Value stands for a nil table. Maps are
// shared by reference exactly where Helm shares them (a table taken over from a source is the
// source's own map, not a copy), so results and their quirks match Helm's, including the ones
// that come from that sharing.
//
// Warnings go to a WarningFn, one line of text each, in Helm's words ("warning: skipped value for
// a.b: Not a table."). An empty WarningFn writes them to the process log.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/helm/chart/chart.h"
#include "platform/value/value.h"

namespace zarn::helm {

inline constexpr const char* kGlobalKey = "global";

using WarningFn = std::function<void(const std::string& line)>;

// A deep copy of maps and lists (element types kept); scalars and host objects as they are.
value::Value DeepCopyValues(const value::Value& v);

// Whether v is a values table: a Map of element type "interface {}". Maps of other element types
// (map[string]string) are not tables, as in Helm.
bool IsTable(const value::Value& v);

// The chart's values for rendering: a deep copy of `vals` (a table or nil) with the chart's
// defaults merged underneath, then, for each sub-chart by its current name, the table under that
// name coalesced with the sub-chart's defaults, the parent's `global` merged into it (parent
// wins). A null from `vals` deletes the key when a default exists for it. `vals` is not changed.
// Errors: "type mismatch on <sub>: <%t of the value>" when the value under a sub-chart's name is
// not a table; a non-table `vals` is refused too.
[[nodiscard]] Result<value::Value> CoalesceValues(const Chart& chart, const value::Value& vals,
                                                  const WarningFn& warn = {});

// CoalesceValues that keeps nulls (the form dependency processing uses on install and upgrade).
[[nodiscard]] Result<value::Value> MergeValues(const Chart& chart, const value::Value& vals,
                                               const WarningFn& warn = {});

// Merges src underneath dst, dst winning, and returns dst (changed in place; tables of src that
// dst lacks are taken over by reference). A null in dst deletes the key when src has it. A nil
// src returns dst, a nil dst returns src. This is also how a stored values table is combined
// with new values (new values as dst). Both must be tables or nil.
value::Value CoalesceTables(value::Value dst, const value::Value& src, const WarningFn& warn = {});

// CoalesceTables that keeps nulls of dst.
value::Value MergeTables(value::Value dst, const value::Value& src, const WarningFn& warn = {});

// The table at a dot-separated path ("a.b"). Error: "\"<key>\" is not a table" for the first key
// that is missing or not a table.
[[nodiscard]] Result<value::Value> ValuesTable(const value::Value& values, std::string_view path);

// The non-table value at a dot-separated path (nil when the leaf is null). Errors:
// "YAML path cannot be empty", and "\"<last key>\" is not a value" when there is none.
[[nodiscard]] Result<value::Value> ValuesPathValue(const value::Value& values,
                                                   std::string_view path);

}  // namespace zarn::helm
