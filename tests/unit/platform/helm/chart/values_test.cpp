/*
 * Pins down how user values, chart defaults and sub-chart defaults combine into one tree, and how
 * dotted paths are looked up in such a tree. Whole chart trees come first, then plain pairs of
 * tables, then path lookups. Inputs and expectations are inline YAML, and most checks pass both
 * sides through the same Dump, so the layout of the YAML text does not matter. Coalescing and
 * merging share many of the cases because they differ in what becomes of nulls.
 */
#include "platform/helm/chart/values.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/platform/helm/chart/helm_test_support.h"

namespace zarn::helm {
namespace {

using testing::Dump;
using testing::MakeChart;
using testing::Values;
using value::Value;

struct Warnings {
  std::vector<std::string> lines;
  // The callback captures this, so the Warnings object has to stay in place and outlive each call
  // that may still warn.
  WarningFn fn() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

// moby -> pequod -> ahab, and moby -> spouter: globals at every level, nulls aimed at defaults.
std::shared_ptr<Chart> Moby() {
  // Charts are built from the innermost outwards, because MakeChart takes its sub-charts
  // ready-made.
  auto ahab = MakeChart("ahab", "0.1.0", R"(
global: {nested: {foo: bar}, nested2: {l2: ahab}}
scope: ahab
name: ahab
boat: true
nested: {foo: false, bar: true}
)");
  auto pequod = MakeChart("pequod", "0.1.0", R"(
name: pequod
scope: pequod
global: {nested2: {l1: pequod}}
)",
                          "", {ahab});
  auto spouter = MakeChart("spouter", "0.1.0", R"(
scope: spouter
global: {nested2: {l1: spouter}}
)");
  return MakeChart("moby", "0.1.0", R"(
back: exists
bottom: exists
front: exists
left: exists
name: moby
nested: {boat: true}
override: bad
right: exists
scope: moby
top: nope
global: {nested2: {l0: moby}}
)",
                   "", {pequod, spouter});
}

// The four spellings null, Null, NULL and ~ are all YAML nulls, while back is an empty string and
// so replaces its default instead of deleting it. The name and nested.boat globals under pequod
// clash with the top-level ones and lose; harpooner and sail have no rival, so they survive and
// travel on to ahab.
constexpr const char* kMobyUserValues = R"(
top: yup
bottom: null
right: Null
left: NULL
front: ~
back: ""
nested:
  boat: null
global:
  name: Ishmael
  subject: Queequeg
  nested:
    boat: true
pequod:
  global:
    name: Stinky
    harpooner: Tashtego
    nested:
      boat: false
      sail: true
  ahab:
    scope: whale
    boat: null
    nested:
      foo: true
      bar: null
)";

TEST(CoalesceValuesTest, GlobalsFlowDownAndNullsDeleteDefaults) {
  // Parent globals win over the children's, children's default globals stay below them, and a
  // null removes the default it meets at any level; merging keeps the nulls instead.
  const char* common = R"(
back: ""
global: {name: Ishmael, subject: Queequeg, nested: {boat: true}, nested2: {l0: moby}}
name: moby
override: bad
scope: moby
top: yup
spouter:
  global: {name: Ishmael, subject: Queequeg, nested: {boat: true},
           nested2: {l0: moby, l1: spouter}}
  scope: spouter
)";
  // extra holds the part of the result that depends on the mode; the rest is in common. For
  // ahab.nested, the user's {foo: true, bar: null} meets the default {foo: false, bar: true}:
  // coalescing gives {foo: true}, merging gives {foo: true, bar: null}. The nested2 globals gain
  // one key per level, l0 from moby, l1 from pequod and l2 from ahab.
  struct Case {
    bool merge;
    std::string extra;
  } cases[] = {
      {false, R"(
nested: {}
pequod:
  name: pequod
  scope: pequod
  global: {name: Ishmael, subject: Queequeg, harpooner: Tashtego,
           nested: {boat: true, sail: true}, nested2: {l0: moby, l1: pequod}}
  ahab:
    name: ahab
    scope: whale
    nested: {foo: true}
    global: {name: Ishmael, subject: Queequeg, harpooner: Tashtego,
             nested: {boat: true, sail: true, foo: bar}, nested2: {l0: moby, l1: pequod, l2: ahab}}
)"},
      {true, R"(
bottom: null
front: null
left: null
right: null
nested: {boat: null}
pequod:
  name: pequod
  scope: pequod
  global: {name: Ishmael, subject: Queequeg, harpooner: Tashtego,
           nested: {boat: true, sail: true}, nested2: {l0: moby, l1: pequod}}
  ahab:
    name: ahab
    scope: whale
    boat: null
    nested: {foo: true, bar: null}
    global: {name: Ishmael, subject: Queequeg, harpooner: Tashtego,
             nested: {boat: true, sail: true, foo: bar}, nested2: {l0: moby, l1: pequod, l2: ahab}}
)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.merge ? "merge" : "coalesce");
    auto chart = Moby();
    Value user = Values(kMobyUserValues);
    // Both inputs are dumped before the call and compared again after it, since combining must not
    // write into the caller's values or the root chart's defaults.
    std::string user_before = Dump(user);
    std::string defaults_before = Dump(chart->values);
    Result<Value> got = c.merge ? MergeValues(*chart, user) : CoalesceValues(*chart, user);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(Dump(*got), Dump(Values(std::string(common) + c.extra)));
    EXPECT_EQ(Dump(user), user_before);
    EXPECT_EQ(Dump(chart->values), defaults_before);
  }
}

TEST(CoalesceValuesTest, SubChartScopesAndConflicts) {
  // When ok is false, expected is an error text. A sub-chart gets a global table even if nobody
  // sets one, hence the global: {} in each successful result. The odd %!t(...) texts are what Go's
  // %t verb prints for a value that is not a bool, which is why true appears plainly in the last
  // row.
  struct Case {
    std::string name;
    std::string parent_defaults;
    std::string user;
    std::string expected;  // or the error text
    bool ok = true;
  } cases[] = {
      {"null deletes a sub-chart default", "", "sub: {key: null}", "sub: {global: {}, other: 1}"},
      // The parent-level merge drops the user's null before the sub-chart sees it, so the
      // sub-chart's default comes back.
      {"null lost when the parent also sets the key", "sub: {key: x}", "sub: {key: null}",
       "sub: {global: {}, key: y, other: 1}"},
      {"parent defaults beat sub-chart defaults", "sub: {key: x}", "",
       "sub: {global: {}, key: x, other: 1}"},
      {"null for the whole sub-chart table", "sub: {key: x}", "sub: null",
       "sub: {global: {}, key: y, other: 1}"},
      {"null without a default stays", "", "free: null",
       "free: null\nsub: {global: {}, key: y, other: 1}"},
      {"lists replace", "", "sub: {other: [1, 2]}", "sub: {global: {}, key: y, other: [1, 2]}"},
      {"non-table under a sub-chart name", "", "sub: text",
       "type mismatch on sub: %!t(string=text)", false},
      {"null under a sub-chart name without a default", "", "sub: null",
       "type mismatch on sub: %!t(<nil>)", false},
      {"bool under a sub-chart name", "", "sub: true", "type mismatch on sub: true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sub-chart's own defaults are the same in each case, so key: y in a result means that its
    // default came through, and key: x that the parent's did.
    auto chart = MakeChart("parent", "0.1.0", c.parent_defaults, "",
                           {MakeChart("sub", "0.1.0", "key: y\nother: 1")});
    Result<Value> got = CoalesceValues(*chart, Values(c.user));
    if (!c.ok) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.expected);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(Dump(*got), Dump(Values(c.expected)));
  }
}

TEST(CoalesceValuesTest, SubChartGlobalsReachTheParentOnlyThroughSharedDeepTables) {
  // Only the first level of the parent's global tables is copied for a sub-chart, so a
  // sub-chart default two tables down lands in the parent's own globals; one level down it
  // does not.
  auto chart = MakeChart("parent", "0.1.0", "global: {a: {b: {x: 1}}, c: {x: 1}}", "",
                         {MakeChart("sub", "0.1.0", "global: {a: {b: {y: 2}}, c: {y: 2}}")});
  // Table b hangs below the copied table a and is still shared, so y: 2 shows up in both places.
  // Table c is itself a first-level copy, so its y: 2 stays with the sub-chart.
  Result<Value> got = CoalesceValues(*chart, Value());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(Dump(*got), Dump(Values(R"(
global: {a: {b: {x: 1, y: 2}}, c: {x: 1}}
sub:
  global: {a: {b: {x: 1, y: 2}}, c: {x: 1, y: 2}}
)")));
}

TEST(CoalesceValuesTest, WarnsOnTableConflictsWithFullKeys) {
  // Three charts are nested so that a warning has to spell out the whole path from the root chart
  // down, not just the key inside level3.
  auto level3 = MakeChart("level3", "0.1.0", R"(
name: ahab
boat: true
spear: {tip: true, sail: {cotton: true}}
)");
  auto level2 = MakeChart("level2", "0.1.0", "name: pequod", "", {level3});
  auto level1 = MakeChart("level1", "0.1.0", "name: moby", "", {level2});
  Warnings warnings;
  Result<Value> got = CoalesceValues(*level1, Values(R"(
level2:
  level3:
    boat: {mast: true}
    spear: {tip: {sharp: true}, sail: true}
)"),
                                     warnings.fn());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The same conflict, a user table over a default of true, is worded differently at the chart's
  // top level (boat) and inside a nested table (spear.tip). The comparison also fixes the order of
  // the lines: sail comes before tip, although the YAML lists tip first.
  EXPECT_EQ(warnings.lines,
            (std::vector<std::string>{
                "warning: skipped value for level1.level2.level3.boat: Not a table.",
                "warning: cannot overwrite table with non table for "
                "level1.level2.level3.spear.sail (map[cotton:true])",
                "warning: destination for level1.level2.level3.spear.tip is a table. Ignoring "
                "non-table value (true)",
            }));
  // The user's side wins each conflict.
  EXPECT_EQ(Dump(*got), Dump(Values(R"(
name: moby
level2:
  name: pequod
  global: {}
  level3:
    name: ahab
    global: {}
    boat: {mast: true}
    spear: {tip: {sharp: true}, sail: true}
)")));
}

TEST(CoalesceTablesTest, DestinationWinsAndNullsDelete) {
  const char* dst = R"(
name: Ishmael
address: {street: 123 Spouter Inn Ct., city: Nantucket, country: null}
details: {friends: [Tashtego]}
boat: pequod
hole: null
)";
  const char* src = R"(
occupation: whaler
address: {state: MA, street: 234 Spouter Inn Ct., country: US}
details: empty
boat: {mast: true}
hole: black
)";
  // boat is a table only in the source and details only in the destination, so each direction of
  // the conflict warns once. Both modes must give the same two lines.
  const std::vector<std::string> conflicts = {
      "warning: cannot overwrite table with non table for boat (map[mast:true])",
      "warning: destination for details is a table. Ignoring non-table value (empty)",
  };
  // In the coalesce row, country: null deletes the source's US and hole: null deletes black, and
  // neither key is left in the result. In the last row b goes because the source has a b to
  // delete, while a stays because the source has none.
  struct Case {
    std::string name;
    bool merge;
    std::string dst, src, expected;
    std::vector<std::string> warnings;
  } cases[] = {
      {"coalesce", false, dst, src, R"(
name: Ishmael
occupation: whaler
address: {street: 123 Spouter Inn Ct., city: Nantucket, state: MA}
details: {friends: [Tashtego]}
boat: pequod
)",
       conflicts},
      {"merge keeps nulls", true, dst, src, R"(
name: Ishmael
occupation: whaler
address: {street: 123 Spouter Inn Ct., city: Nantucket, state: MA, country: null}
details: {friends: [Tashtego]}
boat: pequod
hole: null
)",
       conflicts},
      {"null without a source key stays", false, "a: null\nb: null", "b: 1", "a: null", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Warnings warnings;
    // The first argument is the destination, whose values win; the second only fills in keys that
    // the destination lacks.
    Value out = c.merge ? MergeTables(Values(c.dst), Values(c.src), warnings.fn())
                        : CoalesceTables(Values(c.dst), Values(c.src), warnings.fn());
    EXPECT_EQ(Dump(out), Dump(Values(c.expected)));
    EXPECT_EQ(warnings.lines, c.warnings);
  }

  // Reused values with nothing new, and nothing stored.
  Value only = Values("a: {b: null}");
  // With a default-constructed Value on one side, the other side is the result whichever position
  // it takes. Its nested null survives even when coalescing, as there is nothing for it to delete.
  EXPECT_EQ(CoalesceTables(only, Value()).AsMap(), only.AsMap());
  EXPECT_EQ(CoalesceTables(Value(), only).AsMap(), only.AsMap());
  EXPECT_EQ(Dump(only), Dump(Values("a: {b: null}")));
}

TEST(ValuesPathTest, TablesAndLeaves) {
  Value v = Values("a: {b: {c: 1}, z: null, s: x}\ntop: 2");
  // A failed table lookup names the part where the walk stopped, so a.x.c reports x. A failed
  // value lookup names the last part, so the same path reports c, and a.b reports b because a
  // table is no leaf. A stored null does count as a leaf, so a.z succeeds.
  struct Case {
    std::string path;
    bool table;
    std::string expected;  // YAML of the result, or the error text
    bool ok;
  } cases[] = {
      {"a.b", true, "c: 1\n", true},
      {"a.s", true, "\"s\" is not a table", false},
      {"a.x.c", true, "\"x\" is not a table", false},
      {"a.b.c", false, "1\n", true},
      {"a.z", false, "null\n", true},
      {"top", false, "2\n", true},
      {"a.b", false, "\"b\" is not a value", false},
      {"a.x.c", false, "\"c\" is not a value", false},
      {"", false, "YAML path cannot be empty", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<Value> got = c.table ? ValuesTable(v, c.path) : ValuesPathValue(v, c.path);
    ASSERT_EQ(got.has_value(), c.ok) << Dump(v) << (got ? "" : got.error().Text());
    EXPECT_EQ(c.ok ? Dump(*got) : got.error().Text(), c.expected);
  }
}

}  // namespace
}  // namespace zarn::helm
