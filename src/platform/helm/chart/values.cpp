/*
 * Lays user values over the defaults of a chart and its subcharts, and looks up dotted paths in
 * the result. CoalesceRoot copies the caller's values, then Coalesce and CoalesceDeps recurse down
 * the chart tree: a chart's own defaults go in first, then each subchart gets the globals and its
 * own pass. Copying a Value that holds a map shares the map, so the helpers change tables in
 * place, even through a const reference. The `merge` flag settles what a null does when it meets a
 * default for the same key: without it the key is removed, with it the null stays.
 */
#include "platform/helm/chart/values.h"

#include <array>
#include <vector>

#include "base/log.h"
#include "platform/helm/chart/helm_text.h"

namespace zarn::helm {
namespace {

using internal::Format;
using internal::Warn;
using value::Value;

// Builds the dotted key shown in warnings; it plays no part in the lookups. The empty case avoids
// a leading dot.
std::string ConcatPrefix(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a + "." + b;
}

// Gives write access despite the const parameter, because the map is reached through a pointer.
// Callers make sure first that the value is a table.
std::map<std::string, Value>& Items(const Value& table) { return table.AsMap()->items; }

// The pointer leads into the map itself and is valid until that entry is erased or the map is
// freed.
const Value* Find(const Value& table, const std::string& key) {
  auto& items = Items(table);
  auto it = items.find(key);
  return it == items.end() ? nullptr : &it->second;
}

// Fills gaps in dst from src, dst winning. With dst {a: null, b: 1} and src {a: 5, b: 2, c: 3} the
// result is {b: 1, c: 3}, or {a: null, b: 1, c: 3} when `merge` is set.
Value CoalesceTablesFullKey(const WarningFn& warn, Value dst, const Value& src,
                            const std::string& prefix, bool merge) {
  // A nil source happens when reused values meet a chart without changes.
  if (src.IsNil()) return dst;
  // This returns src itself, not a copy, so later changes to the result reach src as well.
  if (dst.IsNil()) return src;
  auto& out = Items(dst);
  // Imports can merge a table into itself; it then loses its nulls, which must not disturb the
  // walk over it.
  std::map<std::string, Value> snapshot;
  if (dst.AsMap() == src.AsMap()) snapshot = Items(src);
  // Both arms are lvalues of the same type, so the usual case walks src without copying it.
  for (const auto& [key, val] : dst.AsMap() == src.AsMap() ? snapshot : Items(src)) {
    std::string full_key = ConcatPrefix(prefix, key);
    auto it = out.find(key);
    if (it != out.end() && !merge && it->second.IsNil()) {
      out.erase(it);
    } else if (it == out.end()) {
      // A nested table added here is shared with src; callers that must protect src copy it
      // beforehand.
      out.emplace(key, val);
    } else if (IsTable(val)) {
      if (IsTable(it->second)) {
        // The return value can be dropped because the nested table is changed in place.
        CoalesceTablesFullKey(warn, it->second, val, full_key, merge);
      } else {
        // The non-table value in dst stays and src's table is dropped.
        Warn(warn,
             Format("warning: cannot overwrite table with non table for %s (%v)", full_key, val));
      }
    } else if (IsTable(it->second) && !val.IsNil()) {
      Warn(warn, Format("warning: destination for %s is a table. Ignoring non-table value (%v)",
                        full_key, val));
    }
  }
  return dst;
}

// Merges the chart's defaults underneath v (a table), v winning.
void CoalesceChartValues(const WarningFn& warn, const Chart& chart, const Value& v,
                         const std::string& prefix, bool merge) {
  std::string sub_prefix = ConcatPrefix(prefix, chart.Name());
  // A copy, so that later merges into v never reach the chart's own defaults.
  Value defaults = DeepCopyValues(chart.values);
  // A chart without a table of defaults adds nothing, and v stays as it is.
  if (!IsTable(defaults)) return;
  auto& out = Items(v);
  for (const auto& [key, val] : Items(defaults)) {
    auto it = out.find(key);
    if (it == out.end()) {
      out.emplace(key, val);
      continue;
    }
    if (it->second.IsNil() && !merge) {
      // A null removes the key: this is how values files and --set drop a default.
      out.erase(it);
    } else if (IsTable(it->second)) {
      // A table in v is kept when the default is no table; the warning is left out when that
      // default is null. A plain value in v matches no branch and simply wins.
      if (!IsTable(val)) {
        if (!val.IsNil()) {
          Warn(warn, Format("warning: skipped value for %s.%s: Not a table.", sub_prefix, key));
        }
      } else {
        CoalesceTablesFullKey(warn, it->second, val, ConcatPrefix(sub_prefix, key), merge);
      }
    }
  }
}

// Keys can be added to or removed from the copy without touching the original, but nested tables
// are still the same objects.
Value ShallowCopy(const Value& table) {
  Value out = Value::NewMap();
  Items(out) = Items(table);
  return out;
}

// Copies the globals of src into dest's `global`, src winning.
void CoalesceGlobals(const WarningFn& warn, const Value& dest, const Value& src,
                     const std::string& prefix) {
  // `dest` is a subchart's values and `src` its parent's. Parent globals {a: {x: 1}} over subchart
  // globals {a: {x: 2, y: 3}} leave the subchart with {a: {x: 1, y: 3}}. If either side's `global`
  // is not a table, nothing changes.
  Value dg;
  if (const Value* g = Find(dest, kGlobalKey); g == nullptr) {
    dg = Value::NewMap();
  } else if (IsTable(*g)) {
    dg = *g;
  } else {
    Warn(warn,
         Format("warning: skipping globals because destination %s is not a table.", kGlobalKey));
    return;
  }
  Value sg;
  if (const Value* g = Find(src, kGlobalKey); g == nullptr) {
    sg = Value::NewMap();
  } else if (IsTable(*g)) {
    sg = *g;
  } else {
    Warn(warn, Format("warning: skipping globals because source %s is not a table.", kGlobalKey));
    return;
  }

  auto& dest_globals = Items(dg);
  for (const auto& [key, val] : Items(sg)) {
    auto it = dest_globals.find(key);
    if (IsTable(val)) {
      // Only the top level is copied: deeper tables stay shared with the parent's globals.
      Value copy = ShallowCopy(val);
      if (it == dest_globals.end()) {
        dest_globals.emplace(key, copy);
      } else if (!IsTable(it->second)) {
        Warn(warn, Format("Conflict: cannot merge map onto non-map for %q. Skipping.", key));
      } else {
        // The parent's table wins; nulls stay here and go in the coalesce that follows.
        CoalesceTablesFullKey(warn, copy, it->second, ConcatPrefix(prefix, key), true);
        it->second = copy;
      }
    } else if (it != dest_globals.end() && IsTable(it->second)) {
      Warn(warn, Format("key %s is table. Skipping", key));
    } else {
      dest_globals[key] = val;
    }
  }
  // Needed when dest had no `global` and dg is a new map. The subchart then has a `global` table
  // even if the parent has none.
  Items(dest)[kGlobalKey] = dg;
}

// Declared ahead because Coalesce and CoalesceDeps call each other, one round per level of the
// chart tree.
Result<Value> Coalesce(const WarningFn& warn, const Chart& chart, const Value& dest,
                       const std::string& prefix, bool merge);

Result<Value> CoalesceDeps(const WarningFn& warn, const Chart& chart, const Value& dest,
                           const std::string& prefix, bool merge) {
  for (const auto& sub : chart.dependencies()) {
    auto& items = Items(dest);
    auto it = items.find(sub->Name());
    if (it == items.end()) {
      // A subchart the values don't mention still needs a table to receive globals and defaults.
      it = items.emplace(sub->Name(), Value::NewMap()).first;
    } else if (!IsTable(it->second)) {
      // A null still present here is an error too, since it is not a table.
      return std::unexpected(
          PlainError(Format("type mismatch on %s: %t", sub->Name(), it->second)));
    }
    Value sub_values = it->second;
    std::string sub_prefix = ConcatPrefix(prefix, chart.Name());
    // Runs before the subchart's own pass, so the parent's globals beat the subchart's default
    // globals. As that pass hands its values on in the same way, they also reach deeper levels.
    CoalesceGlobals(warn, sub_values, dest, sub_prefix);
    ZARN_ASSIGN_OR_RETURN(Value result, Coalesce(warn, *sub, sub_values, sub_prefix, merge));
    Items(dest)[sub->Name()] = std::move(result);
  }
  return dest;
}

Result<Value> Coalesce(const WarningFn& warn, const Chart& chart, const Value& dest,
                       const std::string& prefix, bool merge) {
  // The order matters: a parent's defaults may contain a section for a subchart, which must be in
  // place before that subchart's defaults are added. With sub.port 80 in the parent and port 8080
  // in the subchart, the result is 80.
  CoalesceChartValues(warn, chart, dest, prefix, merge);
  return CoalesceDeps(warn, chart, dest, prefix, merge);
}

Result<Value> CoalesceRoot(const Chart& chart, const Value& vals, const WarningFn& warn,
                           bool merge) {
  if (!vals.IsNil() && !IsTable(vals)) {
    return std::unexpected(PlainError(Format("values must be a table, not %s", vals.GoTypeName())));
  }
  // The steps below write into their input, so they work on a deep copy and the caller's values
  // stay unchanged.
  Value copy = vals.IsNil() ? Value::NewMap() : DeepCopyValues(vals);
  return Coalesce(warn, chart, copy, "", merge);
}

// Returns at least one key: "" gives one empty key and "a." gives "a" and an empty key. A dot
// can't be escaped, so keys containing dots are out of reach.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      return out;
    }
    out.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

Error NoTable(const std::string& key) { return PlainError(Format("%q is not a table", key)); }
Error NoValue(const std::string& key) { return PlainError(Format("%q is not a value", key)); }

}  // namespace

// Lists and maps are rebuilt at every level and keep their element type, which IsTable depends on;
// other kinds are returned as they are.
Value DeepCopyValues(const Value& v) {
  switch (v.kind()) {
    case value::Kind::kList: {
      std::vector<Value> items;
      items.reserve(v.AsList()->items.size());
      for (const Value& item : v.AsList()->items) items.push_back(DeepCopyValues(item));
      return Value::NewList(std::move(items), v.AsList()->elem_type);
    }
    case value::Kind::kMap: {
      Value m = Value::NewMap(v.AsMap()->elem_type);
      for (const auto& [k, item] : v.AsMap()->items) {
        m.AsMap()->items.emplace(k, DeepCopyValues(item));
      }
      return m;
    }
    case value::Kind::kAnyMap: {
      Value m = Value::NewAnyMap();
      for (const auto& [k, item] : v.AsAnyMap()->items) {
        m.AsAnyMap()->items.emplace_back(k, DeepCopyValues(item));
      }
      return m;
    }
    default:
      return v;
  }
}

// The element type counts as well: a map declared with another one is handled as a plain value,
// replaced or kept whole instead of merged.
bool IsTable(const Value& v) {
  return v.kind() == value::Kind::kMap && v.AsMap()->elem_type == "interface {}";
}

Result<Value> CoalesceValues(const Chart& chart, const Value& vals, const WarningFn& warn) {
  return CoalesceRoot(chart, vals, warn, false);
}

Result<Value> MergeValues(const Chart& chart, const Value& vals, const WarningFn& warn) {
  return CoalesceRoot(chart, vals, warn, true);
}

// Changes dst's table in place besides returning it, so a caller that still needs the old contents
// must copy them with DeepCopyValues first.
Value CoalesceTables(Value dst, const Value& src, const WarningFn& warn) {
  return CoalesceTablesFullKey(warn, std::move(dst), src, "", false);
}

Value MergeTables(Value dst, const Value& src, const WarningFn& warn) {
  return CoalesceTablesFullKey(warn, std::move(dst), src, "", true);
}

// The error names the key where the walk stopped, not the whole path: for "a.b.c" without a "b" it
// is `"b" is not a table`. The table returned is shared with `values`.
Result<Value> ValuesTable(const Value& values, std::string_view path) {
  Value table = values;
  for (const std::string& key : SplitPath(path)) {
    const Value* next = IsTable(table) ? Find(table, key) : nullptr;
    if (next == nullptr || !IsTable(*next)) return std::unexpected(NoTable(key));
    table = *next;
  }
  return table;
}

Result<Value> ValuesPathValue(const Value& values, std::string_view path) {
  if (path.empty()) return std::unexpected(PlainError("YAML path cannot be empty"));
  std::vector<std::string> keys = SplitPath(path);
  std::string last = keys.back();
  Value table = values;
  if (keys.size() > 1) {
    // Cuts off the last key and its dot: "a.b.c" has 5 bytes, 5 - 1 - 1 leaves 3, so the parent is
    // "a.b".
    std::string parent(path.substr(0, path.size() - last.size() - 1));
    Result<Value> t = ValuesTable(values, parent);
    // Replaces the error from ValuesTable, so a failed lookup names the last key even when a
    // parent was missing.
    if (!t) return std::unexpected(NoValue(last));
    table = *t;
  }
  const Value* leaf = IsTable(table) ? Find(table, last) : nullptr;
  // A table does not count as a value here, but a null does and is returned as such.
  if (leaf == nullptr || IsTable(*leaf)) return std::unexpected(NoValue(last));
  return *leaf;
}

}  // namespace zarn::helm
