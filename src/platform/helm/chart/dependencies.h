#pragma once

// Dependency processing as Helm 3.16 runs it before rendering: it settles which sub-charts take
// part and folds imported values into the charts' defaults. It changes the chart tree in place;
// run it on a copy (Chart::Clone) when the loaded chart must stay as it was.
//
// 1. Sub-charts are matched to the declared dependencies: for each dependency the first sub-chart
//    with its name and a version inside its constraint is copied, the copy renamed to the alias
//    when one is set (so one sub-chart can appear under several names), and the dependency's own
//    name becomes the alias. Sub-charts matching no dependency stay as they are.
// 2. Every dependency starts enabled. With the chart's coalesced values, the root `tags` table
//    decides first (any tag true enables, otherwise any tag false disables), then the first
//    condition path that holds a bool overrides it; condition paths of nested charts are read
//    under "<sub>.". Disabled dependencies leave both the sub-charts (by name) and the metadata;
//    the survivors keep `enabled: true`. This recurses into the remaining sub-charts.
// 3. Bottom-up, each chart with dependencies imports values: "name" entries bring the child's
//    `exports.name` table to the root, {child, parent} entries the child's table at `child` to
//    path `parent`. The chart's values become its full coalesced values with the imports merged
//    underneath (its own values win), so sub-chart defaults appear under their names. The
//    import-values entries are rewritten to {child, parent} string maps ("exports.name", ".").
//
// Helm's warnings (non-bool tags and conditions, missing import tables) go to `warn`.

#include "base/error.h"
#include "platform/helm/chart/chart.h"
#include "platform/helm/chart/values.h"
#include "platform/value/value.h"

namespace zarn::helm {

// Nulls in values are dropped during imports. Errors: those of CoalesceValues, and an
// import-values map entry whose child or parent is not a string.
[[nodiscard]] Result<void> ProcessDependencies(Chart& chart, const value::Value& vals,
                                               const WarningFn& warn = {});

// The same keeping nulls, as install, upgrade and lint do.
[[nodiscard]] Result<void> ProcessDependenciesWithMerge(Chart& chart, const value::Value& vals,
                                                        const WarningFn& warn = {});

// Whether the version text satisfies the constraint text; false when either does not parse.
bool IsCompatibleRange(std::string_view constraint, std::string_view version);

}  // namespace zarn::helm
