/*
 * Decides which sub-charts of a chart tree take part and pulls values from sub-charts into their
 * parents. Process runs two stages: ProcessEnabled goes from the root down, pruning and renaming,
 * then ProcessImports goes from the leaves up, rewriting the values of charts with dependencies.
 * The order matters, because imports look sub-charts up under the names, aliases included, that
 * the first stage leaves behind. Charts are changed in place as the work proceeds, so after an
 * error the tree may be half processed.
 */
#include "platform/helm/chart/dependencies.h"

#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/helm/chart/helm_text.h"
#include "platform/semver/constraints.h"
#include "platform/semver/version.h"

namespace zarn::helm {
namespace {

using internal::Format;
using internal::Warn;
using value::Value;

// The index in `charts` of the sub-chart that `dep` names, or -1.
int ClaimedChart(const std::vector<std::shared_ptr<Chart>>& charts, const Dependency& dep) {
  for (size_t i = 0; i < charts.size(); ++i) {
    const auto& c = charts[i];
    // dep.name is still the declared name here; ProcessEnabled overwrites it with the alias only
    // after matching is done.
    if (c == nullptr || c->Name() != dep.name) continue;
    if (!IsCompatibleRange(dep.version, c->metadata.version)) continue;
    return static_cast<int>(i);
  }
  return -1;
}

// One true tag outweighs any number of false ones: tags {a: false, b: true} enable a dependency
// tagged [a, b], while {a: false} alone disables it. Tags that are absent or not a bool count for
// neither side, and with none left the dependency is enabled.
void ProcessTags(std::vector<Dependency>& deps, const Value& cvals, const WarningFn& warn) {
  Result<Value> tags = ValuesTable(cvals, "tags");
  if (!tags) return;
  for (Dependency& dep : deps) {
    bool has_true = false;
    bool has_false = false;
    for (const std::string& tag : dep.tags) {
      auto& items = tags->AsMap()->items;
      auto it = items.find(tag);
      if (it == items.end()) continue;
      if (it->second.kind() == value::Kind::kBool) {
        (it->second.AsBool() ? has_true : has_false) = true;
      } else {
        Warn(warn, Format("Warning: Tag '%s' for chart %s returned non-bool value", tag, dep.name));
      }
    }
    dep.enabled = has_true || !has_false;
  }
}

// Reads the comma-separated condition paths from left to right until one holds a bool, which
// replaces the verdict of the tags. `path` is the prefix of the current chart, so "db.enabled"
// under "app." is looked up as "app.db.enabled".
void ProcessConditions(std::vector<Dependency>& deps, const Value& cvals, const std::string& path,
                       const WarningFn& warn) {
  for (Dependency& dep : deps) {
    std::string_view cond = dep.condition;
    // Only the ends of the whole text are trimmed; blanks beside an inner comma remain part of
    // their path.
    while (!cond.empty() && (cond.front() == ' ' || (cond.front() >= '\t' && cond.front() <= '\r')))
      cond.remove_prefix(1);
    while (!cond.empty() && (cond.back() == ' ' || (cond.back() >= '\t' && cond.back() <= '\r')))
      cond.remove_suffix(1);
    size_t start = 0;
    // For "a,b" the parts start at 0 and 2, and the next start, 4, ends the loop. A trailing comma
    // or an empty text yields an empty part, which is skipped.
    while (start <= cond.size()) {
      size_t comma = cond.find(',', start);
      if (comma == std::string_view::npos) comma = cond.size();
      std::string part(cond.substr(start, comma - start));
      start = comma + 1;
      if (part.empty()) continue;
      // The only failure left for a non-empty path is a missing value, which is not worth a word.
      Result<Value> v = ValuesPathValue(cvals, path + part);
      if (!v) continue;
      if (v->kind() == value::Kind::kBool) {
        dep.enabled = v->AsBool();
        break;
      }
      Warn(warn, Format("Warning: Condition path '%s' for chart %s returned non-bool value", part,
                        dep.name));
    }
  }
}

Result<void> ProcessEnabled(Chart& c, const Value& vals, const std::string& path,
                            const WarningFn& warn) {
  // The descent ends here as well: sub-charts of a chart that declares no dependencies are not
  // visited.
  if (c.metadata.dependencies.empty()) return {};

  // Sub-charts that no dependency claims stay; the claimed ones come back as copies below.
  std::vector<std::shared_ptr<Chart>> subs;
  // A sub-chart that fits a dependency without being the first to fit is dropped: it counts as
  // claimed here, yet ClaimedChart picks the first. With db 1.0.0 and db 1.1.0 under "^1.0.0", the
  // one listed earlier remains.
  for (const auto& existing : c.dependencies()) {
    bool claimed = false;
    for (const Dependency& dep : c.metadata.dependencies) {
      if (existing->Name() == dep.name &&
          IsCompatibleRange(dep.version, existing->metadata.version)) {
        claimed = true;
        break;
      }
    }
    if (!claimed) subs.push_back(existing);
  }
  // Each claim gets a copy of its sub-chart to process. A sub-chart that nothing outside this
  // tree holds is handed over as it is to the last dependency claiming it: copying a chart's
  // files (dashboards, rules) cost more than the rest of dependency processing.
  const auto& existing = c.dependencies();
  std::vector<int> claimed(c.metadata.dependencies.size());
  std::vector<int> claims_left(existing.size());
  // Matches are settled for all dependencies before the next loop, since that loop renames charts
  // and dependencies and matching goes by name.
  for (size_t d = 0; d < claimed.size(); ++d) {
    claimed[d] = ClaimedChart(existing, c.metadata.dependencies[d]);
    if (claimed[d] >= 0) ++claims_left[claimed[d]];
  }
  for (size_t d = 0; d < claimed.size(); ++d) {
    Dependency& dep = c.metadata.dependencies[d];
    if (int i = claimed[d]; i >= 0) {
      const std::shared_ptr<Chart>& sub = existing[i];
      // The count goes down for each claim, cloned or not. With aliases "primary" and "replica" on
      // one chart it falls from 2 to 1 to 0: the first gets a clone, the second the original if
      // its use count is 1. Handing the original over sooner would let its new name leak into
      // later clones.
      std::shared_ptr<Chart> copy =
          --claims_left[i] == 0 && sub.use_count() == 1 ? sub : sub->Clone();
      if (!dep.alias.empty()) copy->metadata.name = dep.alias;
      subs.push_back(std::move(copy));
    }
    if (!dep.alias.empty()) dep.name = dep.alias;
  }
  c.SetDependencies(std::move(subs));

  for (Dependency& dep : c.metadata.dependencies) dep.enabled = true;
  // Follows the renaming, so the values are gathered with the sub-charts already under their
  // aliases.
  ZARN_ASSIGN_OR_RETURN(Value cvals, CoalesceValues(c, vals, warn));
  ProcessTags(c.metadata.dependencies, cvals, warn);
  ProcessConditions(c.metadata.dependencies, cvals, path, warn);

  std::set<std::string> removed;
  for (const Dependency& dep : c.metadata.dependencies) {
    // Removal goes by name, so one disabled entry takes along every dependency and sub-chart that
    // shares its name.
    if (!dep.enabled) removed.insert(dep.name);
  }
  std::vector<std::shared_ptr<Chart>> kept;
  for (const auto& sub : c.dependencies()) {
    if (!removed.contains(sub->Name())) kept.push_back(sub);
  }
  std::vector<Dependency> kept_metadata;
  for (Dependency& dep : c.metadata.dependencies) {
    if (!removed.contains(dep.name)) kept_metadata.push_back(std::move(dep));
  }
  c.metadata.dependencies = std::move(kept_metadata);
  c.SetDependencies(kept);

  for (const auto& sub : kept) {
    // The full table is passed down, not the sub-chart's part of it, which is why the prefix has
    // to grow, from "app." to "app.db." one level further.
    ZARN_TRY(ProcessEnabled(*sub, cvals, path + sub->Name() + ".", warn));
  }
  return {};
}

// The table nested under a dot-separated path: "a.b" gives {a: {b: data}}; "." gives data.
Value PathToMap(const std::string& path, const Value& data) {
  if (path == ".") return data;
  std::vector<std::string> keys;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    keys.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  Value cur = data;
  // Wraps from the innermost key outwards: for "a.b" first {b: data}, then {a: {b: data}}.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    Value outer = Value::NewMap();
    outer.AsMap()->items.emplace(*it, cur);
    cur = outer;
  }
  return cur;
}

// Values.AsMap: an empty table is handed on as a fresh one.
Value AsMap(const Value& table) {
  if (table.AsMap()->items.empty()) return Value::NewMap();
  return table;
}

Value StringPair(const std::string& child, const std::string& parent) {
  Value pair = Value::NewMap("string");
  pair.AsMap()->items.emplace("child", child);
  pair.AsMap()->items.emplace("parent", parent);
  return pair;
}

// An absent field is treated like a null one and reported as "interface {} is nil, not string".
Result<std::string> ImportField(const Value& entry, const char* field) {
  auto& items = entry.AsMap()->items;
  auto it = items.find(field);
  Value v = it == items.end() ? Value() : it->second;
  if (v.kind() != value::Kind::kString) {
    std::string type = v.IsNil() ? "nil" : v.GoTypeName();
    return std::unexpected(PlainError(Format(
        "import-values %s: interface conversion: interface {} is %s, not string", field, type)));
  }
  return v.AsString();
}

// Works on a deep copy, so `vals` keeps its nulls. Nested tables are cleaned too but stay when
// that empties them: {a: {b: null}} becomes {a: {}}. Nulls inside lists are left alone.
Value TrimNilValues(const Value& vals) {
  Value copy = DeepCopyValues(vals);
  auto& items = copy.AsMap()->items;
  for (auto it = items.begin(); it != items.end();) {
    if (it->second.IsNil()) {
      it = items.erase(it);
      continue;
    }
    if (IsTable(it->second)) it->second = TrimNilValues(it->second);
    ++it;
  }
  return copy;
}

Result<void> ProcessImportValues(Chart& c, bool merge, const WarningFn& warn) {
  if (c.metadata.dependencies.empty()) return {};
  Value cvals;
  // A nil Value is passed where ProcessEnabled passes the caller's values, so imports draw only on
  // the values held by the charts.
  if (merge) {
    ZARN_ASSIGN_OR_RETURN(cvals, MergeValues(c, Value(), warn));
  } else {
    ZARN_ASSIGN_OR_RETURN(cvals, CoalesceValues(c, Value(), warn));
  }
  // The first argument wins on a shared key, so among several imports the one listed earlier
  // prevails.
  auto combine = [&](Value dst, const Value& src) {
    return merge ? MergeTables(std::move(dst), src, warn)
                 : CoalesceTables(std::move(dst), src, warn);
  };
  Value imports = Value::NewMap();
  for (Dependency& dep : c.metadata.dependencies) {
    std::vector<Value> rewritten;
    for (const Value& entry : dep.import_values) {
      if (IsTable(entry)) {
        ZARN_ASSIGN_OR_RETURN(std::string child, ImportField(entry, "child"));
        ZARN_ASSIGN_OR_RETURN(std::string parent, ImportField(entry, "parent"));
        // Recorded before the lookup, so an entry whose table is missing still stays in the
        // metadata.
        rewritten.push_back(StringPair(child, parent));
        // For dependency "db" with child "data" and parent "conf.db", the table at "db.data" ends
        // up at "conf.db".
        Result<Value> table = ValuesTable(cvals, dep.name + "." + child);
        if (!table) {
          Warn(warn, Format("Warning: ImportValues missing table from chart %s: %v", dep.name,
                            table.error().Text()));
          continue;
        }
        imports = combine(imports, PathToMap(parent, AsMap(*table)));
      } else if (entry.kind() == value::Kind::kString) {
        std::string child = "exports." + entry.AsString();
        rewritten.push_back(StringPair(child, "."));
        Result<Value> table = ValuesTable(cvals, dep.name + "." + child);
        if (!table) {
          Warn(warn, Format("Warning: ImportValues missing table: %v", table.error().Text()));
          continue;
        }
        imports = combine(imports, AsMap(*table));
      }
      // Entries of any other form (already rewritten ones included) are dropped.
    }
    dep.import_values = std::move(rewritten);
  }

  // The chart's own values win over what it imports, so a chart can import a whole section and
  // override parts of it.
  if (merge) {
    // `imports` can hold tables taken straight from `cvals`, so the merge target is a copy of its
    // own.
    c.values = MergeTables(DeepCopyValues(cvals), imports, warn);
  } else {
    // Older releases dropped nulls here as a side effect; that stays.
    c.values = CoalesceTables(TrimNilValues(cvals), imports, warn);
  }
  return {};
}

Result<void> ProcessImports(Chart& c, bool merge, const WarningFn& warn) {
  // Children go first, so that what a child has imported is already in its values when its parent
  // imports from it.
  for (const auto& sub : c.dependencies()) ZARN_TRY(ProcessImports(*sub, merge, warn));
  return ProcessImportValues(c, merge, warn);
}

Result<void> Process(Chart& chart, const Value& vals, bool merge, const WarningFn& warn) {
  ZARN_TRY(ProcessEnabled(chart, vals, "", warn));
  return ProcessImports(chart, merge, warn);
}

}  // namespace

bool IsCompatibleRange(std::string_view constraint, std::string_view version) {
  Result<semver::Version> v = semver::NewVersion(version);
  // A version or constraint that does not parse makes the dependency claim nothing, which leaves
  // the sub-chart in the tree as an undeclared one.
  if (!v) return false;
  Result<semver::Constraints> c = semver::NewConstraint(constraint);
  if (!c) return false;
  return c->Check(*v);
}

Result<void> ProcessDependencies(Chart& chart, const Value& vals, const WarningFn& warn) {
  return Process(chart, vals, false, warn);
}

Result<void> ProcessDependenciesWithMerge(Chart& chart, const Value& vals, const WarningFn& warn) {
  return Process(chart, vals, true, warn);
}

}  // namespace zarn::helm
