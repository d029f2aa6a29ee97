/*
 * Runs dependency processing on chart trees built in memory and checks which sub-charts stay, what
 * the parent's values become, and how the dependency metadata is rewritten. Processing changes the
 * chart it is given, so a test that runs several cases builds a new tree for each. The larger
 * tests share one tree of three levels with tags, conditions, an alias and value imports. The
 * later ones use small trees to isolate precedence, copying, warnings and errors.
 */
#include "platform/helm/chart/dependencies.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/yaml/yaml.h"
#include "unit/platform/helm/chart/helm_test_support.h"

namespace zarn::helm {
namespace {

using testing::Dump;
using testing::MakeChart;
using testing::Values;
using value::Value;

// Default values for subchart2 and its two children. There is no "enabled" key, so the conditions
// on these charts find nothing unless a parent or the user supplies one.
constexpr const char* kNginx = R"(
replicaCount: 1
image: {repository: nginx, tag: stable, pullPolicy: IfNotPresent}
service: {name: nginx, type: ClusterIP, externalPort: 80, internalPort: 80}
)";

// parentchart -> subchart1 (subcharta, subchartb) and subchart2 (subchartb, subchartc), with
// tags, conditions, an alias of subchart2 and imports in both forms.
std::shared_ptr<Chart> Subpop() {
  // The tree is built leaves first, because MakeChart takes finished sub-charts. SCAdata is the
  // source of three imports in subchart1, and its nested table checks that an import brings over
  // more than the top level of keys.
  auto subcharta = MakeChart("subcharta", "0.1.0", R"(
service: {name: apache, type: ClusterIP, externalPort: 80, internalPort: 80}
SCAdata:
  SCAbool: false
  SCAfloat: 3.1
  SCAint: 55
  SCAstring: "jabba"
  SCAnested1: {SCAnested2: true}
)");
  // Offers values both as an ordinary table, SCBdata, and under exports. An import can name an
  // export by its short name or by its full path, and subchart1 does both.
  auto subchartb = MakeChart("subchartb", "0.1.0", R"(
service: {name: nginx, type: ClusterIP, externalPort: 80, internalPort: 80}
SCBdata: {SCBbool: true, SCBfloat: 7.77, SCBint: 33, SCBstring: "boba"}
exports:
  SCBexported1:
    SCBexported1A: {SCBexported1B: 1965}
  SCBexported2:
    SCBexported2A: "blaster"
global:
  kolla: {nova: {api: {all: {port: 8774}}, metadata: {all: {port: 8775}}}}
)");
  // Its tables come in two kinds. The "imported" ones hold just an extra key, so the sub-charts'
  // values fill the rest. The "overridden" ones already set the same keys, so an import into them
  // must lose. Several tables here are in turn imported by parentchart, so values can climb two
  // levels.
  auto subchart1 = MakeChart("subchart1", "0.1.0", R"(
service: {name: nginx, type: ClusterIP, externalPort: 80, internalPort: 80}
SC1data: {SC1bool: true, SC1float: 3.14, SC1int: 100, SC1string: "dollywood", SC1extra1: 11}
imported-chartA: {SC1extra2: 1.337}
overridden-chartA:
  {SCAbool: true, SCAfloat: 3.14, SCAint: 100, SCAstring: "jabbathehut", SC1extra3: true}
imported-chartA-B: {SC1extra5: "tiller"}
overridden-chartA-B:
  SCAbool: true
  SCAfloat: 3.33
  SCAint: 555
  SCAstring: "wormwood"
  SCAextra1: 23
  SCBbool: true
  SCBfloat: 0.25
  SCBint: 98
  SCBstring: "murkwood"
  SCBextra1: 13
  SC1extra6: 77
SCBexported1A: {SC1extra7: true}
exports:
  SC1exported1:
    global: {SC1exported2: {all: {SC1exported3: "SC1expstr"}}}
)",
                             R"(
- name: subcharta
  version: 0.1.0
  condition: subcharta.enabled
  tags: [front-end, subcharta]
  import-values:
    - {child: SCAdata, parent: imported-chartA}
    - {child: SCAdata, parent: overridden-chartA}
    - {child: SCAdata, parent: imported-chartA-B}
- name: subchartb
  version: 0.1.0
  condition: subchartb.enabled
  tags: [front-end, subchartb]
  import-values:
    - {child: SCBdata, parent: imported-chartB}
    - {child: SCBdata, parent: imported-chartA-B}
    - {child: exports.SCBexported2, parent: exports.SCBexported2}
    - SCBexported1
)",
                             {subcharta, subchartb});
  // The subchartb below has the same name as the one under subchart1 but is a separate object with
  // other values, so charts must be told apart by their path in the tree.
  auto subchart2 =
      MakeChart("subchart2", "0.1.0", kNginx, R"(
- {name: subchartb, version: 0.1.0, condition: subchartb.enabled, tags: [back-end, subchartb]}
- {name: subchartc, version: 0.1.0, condition: subchartc.enabled, tags: [back-end, subchartc]}
)",
                {MakeChart("subchartb", "0.1.0", kNginx), MakeChart("subchartc", "0.1.0", kNginx)});
  // The defaults switch the front-end group on and the back-end group off, and set
  // subchart2alias.enabled to false. Without user values this leaves subchart1 with its two
  // children. Nothing sets subchart1.enabled, so tags decide there. The imports from
  // imported-chartA and imported-chartA-B give the full result only if subchart1 has taken in its
  // own imports first.
  return MakeChart("parentchart", "0.1.0", R"(
imported-chart1: {SPextra1: "helm rocks"}
overridden-chart1:
  {SC1bool: false, SC1float: 3.141592, SC1int: 99, SC1string: "pollywog", SPextra2: 42}
imported-chartA: {SPextra3: 1.337}
overridden-chartA:
  {SCAbool: true, SCAfloat: 41.3, SCAint: 808, SCAstring: "jabberwocky", SPextra4: true}
imported-chartA-B: {SPextra5: "k8s"}
overridden-chartA-B:
  SCAbool: true
  SCAfloat: 41.3
  SCAint: 808
  SCAstring: "jabberwocky"
  SCBbool: false
  SCBfloat: 1.99
  SCBint: 77
  SCBstring: "jango"
  SPextra6: 111
tags: {front-end: true, back-end: false}
subchart2alias: {enabled: false}
ensurenull: null
)",
                   R"(
- name: subchart1
  version: 0.1.0
  condition: subchart1.enabled
  tags: [front-end, subchart1]
  import-values:
    - {child: SC1data, parent: imported-chart1}
    - {child: SC1data, parent: overridden-chart1}
    - {child: imported-chartA, parent: imported-chartA}
    - {child: imported-chartA-B, parent: imported-chartA-B}
    - {child: overridden-chartA-B, parent: overridden-chartA-B}
    - {child: SCBexported1A, parent: .}
    - SCBexported2
    - SC1exported1
- {name: subchart2, version: 0.1.0, condition: subchart2.enabled, tags: [back-end, subchart2]}
- {name: subchart2, alias: subchart2alias, version: 0.1.0, condition: subchart2alias.enabled}
)",
                   {subchart1, subchart2});
}

// Sorts the paths so that the comparison is about which charts remain, not the order in which they
// are stored. The walker is a std::function because the lambda has to call itself by name.
std::vector<std::string> ChartPaths(const Chart& root) {
  std::vector<std::string> out;
  std::function<void(const Chart&)> walk = [&](const Chart& c) {
    out.push_back(c.ChartPath());
    for (const auto& sub : c.dependencies()) walk(*sub);
  };
  walk(root);
  std::sort(out.begin(), out.end());
  return out;
}

// Turns the short names of a case into full paths: "" becomes "parentchart" and "subchart1"
// becomes "parentchart.subchart1". Nothing is sorted here, so the cases must list their charts in
// sorted order.
std::vector<std::string> Names(std::vector<std::string> names, const std::string& prefix) {
  for (auto& n : names) n = n.empty() ? prefix : prefix + "." + n;
  return names;
}

// User values are laid over the tags in parentchart's own values. One true tag is enough: with
// subcharta: false the chart stays, because front-end is still true. A condition that finds a
// boolean outranks the tags, so subchart2.enabled: true keeps subchart2 despite back-end: false.
// Its children have no such condition value and are dropped by the tag. A child goes with its
// parent, whatever its own tags say.
TEST(ProcessDependenciesTest, TagsAndConditionsDecideWhichChartsStay) {
  struct Case {
    std::string name;
    std::string values;
    std::vector<std::string> expected;  // below parentchart
  } cases[] = {
      {"tags with no effect",
       "tags: {nothinguseful: false}",
       {"", "subchart1", "subchart1.subcharta", "subchart1.subchartb"}},
      {"tags disabling a group", "tags: {front-end: false}", {""}},
      {"tags disabling a group and enabling a different group",
       "tags: {front-end: false, back-end: true}",
       {"", "subchart2", "subchart2.subchartb", "subchart2.subchartc"}},
      {"a group tag still enables children whose own tags are false",
       "tags: {subcharta: false, subchartb: false}",
       {"", "subchart1", "subchart1.subcharta", "subchart1.subchartb"}},
      {"one true tag re-enables a parent of a disabled group",
       "tags: {front-end: false, subchart1: true, back-end: false}",
       {"", "subchart1"}},
      {"conditions enable parents; values still disable the back-end children",
       "{subchart1: {enabled: true}, subchart2: {enabled: true}}",
       {"", "subchart1", "subchart1.subcharta", "subchart1.subchartb", "subchart2"}},
      {"conditions disabling parents drop their children",
       "{subchart1: {enabled: false}, subchart2: {enabled: false}}",
       {""}},
      {"a child's condition under its parent's name",
       "subchart1: {subcharta: {enabled: false}}",
       {"", "subchart1", "subchart1.subchartb"}},
      {"tags enable a group, a condition disables one child",
       "{subchart2: {subchartc: {enabled: false}}, tags: {back-end: true}}",
       {"", "subchart1", "subchart1.subcharta", "subchart1.subchartb", "subchart2",
        "subchart2.subchartb"}},
      {"a condition beats a true tag",
       "{subchart1: {enabled: false}, tags: {front-end: true}}",
       {""}},
      {"aliases have their own conditions",
       "{subchart1: {enabled: false}, subchart2alias: {enabled: true, subchartb: {enabled: true}}}",
       {"", "subchart2alias", "subchart2alias.subchartb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree is needed because processing removes sub-charts and dependency entries, and a
    // later case could not get them back.
    auto chart = Subpop();
    std::vector<std::string> warnings;
    ASSERT_TRUE(ProcessDependencies(*chart, Values(c.values),
                                    [&](const std::string& w) { warnings.push_back(w); }));
    EXPECT_EQ(ChartPaths(*chart), Names(c.expected, "parentchart"));
    // Disabled dependencies leave the metadata too; the rest are marked enabled.
    std::vector<std::string> declared;
    // Comparing the two lists in order also shows that an alias replaces the name on both sides:
    // the last case gives subchart2alias in the metadata and as the chart's name.
    for (const Dependency& d : chart->metadata.dependencies) {
      EXPECT_TRUE(d.enabled) << d.name;
      declared.push_back(d.name);
    }
    std::vector<std::string> subs;
    for (const auto& s : chart->dependencies()) subs.push_back(s->Name());
    EXPECT_EQ(declared, subs);
  }
}

// Checks values after they have passed through up to two levels of import. SC1data.SC1int is 100,
// so imported-chart1.SC1int becomes 100, but overridden-chart1.SC1int stays 99 because the parent
// sets it. SCBexported1B travels furthest: from subchartb's exports into subchart1's
// SCBexported1A, and from there to the top level of parentchart through "parent: .".
TEST(ProcessDependenciesTest, ImportsRankBelowTheParentsOwnValues) {
  struct Row {
    std::string path;
    std::string expected;  // a YAML scalar
  } rows[] = {
      {"imported-chart1.SC1bool", "true"},
      {"imported-chart1.SC1float", "3.14"},
      {"imported-chart1.SC1int", "100"},
      {"imported-chart1.SC1string", "dollywood"},
      {"imported-chart1.SC1extra1", "11"},
      {"imported-chart1.SPextra1", "helm rocks"},
      {"imported-chartA.SCAbool", "false"},
      {"imported-chartA.SCAfloat", "3.1"},
      {"imported-chartA.SCAint", "55"},
      {"imported-chartA.SCAstring", "jabba"},
      {"imported-chartA.SPextra3", "1.337"},
      {"imported-chartA.SC1extra2", "1.337"},
      {"imported-chartA.SCAnested1.SCAnested2", "true"},
      {"imported-chartA-B.SCAbool", "false"},
      {"imported-chartA-B.SCAfloat", "3.1"},
      {"imported-chartA-B.SCAint", "55"},
      {"imported-chartA-B.SCAstring", "jabba"},
      {"imported-chartA-B.SCBbool", "true"},
      {"imported-chartA-B.SCBfloat", "7.77"},
      {"imported-chartA-B.SCBint", "33"},
      {"imported-chartA-B.SCBstring", "boba"},
      {"imported-chartA-B.SPextra5", "k8s"},
      {"imported-chartA-B.SC1extra5", "tiller"},
      {"overridden-chart1.SC1bool", "false"},
      {"overridden-chart1.SC1float", "3.141592"},
      {"overridden-chart1.SC1int", "99"},
      {"overridden-chart1.SC1string", "pollywog"},
      {"overridden-chart1.SPextra2", "42"},
      {"overridden-chartA.SCAbool", "true"},
      {"overridden-chartA.SCAfloat", "41.3"},
      {"overridden-chartA.SCAint", "808"},
      {"overridden-chartA.SCAstring", "jabberwocky"},
      {"overridden-chartA.SPextra4", "true"},
      {"overridden-chartA-B.SCAbool", "true"},
      {"overridden-chartA-B.SCAfloat", "41.3"},
      {"overridden-chartA-B.SCAint", "808"},
      {"overridden-chartA-B.SCAstring", "jabberwocky"},
      {"overridden-chartA-B.SCBbool", "false"},
      {"overridden-chartA-B.SCBfloat", "1.99"},
      {"overridden-chartA-B.SCBint", "77"},
      {"overridden-chartA-B.SCBstring", "jango"},
      {"overridden-chartA-B.SPextra6", "111"},
      {"overridden-chartA-B.SCAextra1", "23"},
      {"overridden-chartA-B.SCBextra1", "13"},
      {"overridden-chartA-B.SC1extra6", "77"},
      {"SCBexported1B", "1965"},
      {"SC1extra7", "true"},
      {"SCBexported2A", "blaster"},
      {"global.SC1exported2.all.SC1exported3", "SC1expstr"},
      // Sub-chart defaults are folded into the stored values.
      {"subchart1.SC1data.SC1int", "100"},
      {"subchart1.subcharta.SCAdata.SCAint", "55"},
  };
  // Both variants must give the same answer for the whole table of rows. They part only at the
  // null checked after it.
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merge" : "coalesce");
    auto chart = Subpop();
    Result<void> done = merge ? ProcessDependenciesWithMerge(*chart, Value(), [](auto&) {})
                              : ProcessDependencies(*chart, Value(), [](auto&) {});
    ASSERT_TRUE(done.has_value()) << done.error().Text();
    for (const Row& row : rows) {
      SCOPED_TRACE(row.path);
      // The path is looked up in the chart's stored values, so the imports have to be written back
      // to the chart and not just returned.
      Result<Value> got = ValuesPathValue(chart->values, row.path);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      // Parsing the expected text as YAML gives it a type, so "100" must match a number and "true"
      // a boolean. A string with the same spelling would fail.
      Result<Value> want = yaml::Unmarshal(row.expected);
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(*got, *want) << Dump(*got);
    }
    // Coalescing drops the chart's own nulls; merging keeps them.
    Result<Value> null = ValuesPathValue(chart->values, "ensurenull");
    // The expected outcome is the loop flag itself: the lookup must find the key when merging and
    // fail when coalescing. If it is found, it must still hold a null.
    EXPECT_EQ(null.has_value(), merge);
    if (null) {
      EXPECT_TRUE(null->IsNil());
    }
  }
}

// After processing, both ways of writing an import have become child and parent maps, so later
// readers have one shape to deal with.
TEST(ProcessDependenciesTest, RewritesImportValuesInTheMetadata) {
  auto chart = Subpop();
  ASSERT_TRUE(ProcessDependenciesWithMerge(*chart, Value(), [](auto&) {}));
  // Just subchart1 is left: the back-end tag is false for subchart2, and the alias is switched off
  // by its own condition.
  ASSERT_EQ(chart->metadata.dependencies.size(), 1u);
  const Dependency& dep = chart->metadata.dependencies[0];
  EXPECT_EQ(dep.name, "subchart1");
  std::string pairs;
  for (const Value& v : dep.import_values) {
    ASSERT_EQ(v.kind(), value::Kind::kMap);
    // The element type is string for the entries that were written as maps and for those expanded
    // from a plain name.
    EXPECT_EQ(v.AsMap()->elem_type, "string");
    pairs += v.AsMap()->items.at("child").AsString() + ">" +
             v.AsMap()->items.at("parent").AsString() + " ";
  }
  // A plain name turns into a child below exports with the parent "." for the top level:
  // SCBexported2 gives exports.SCBexported2>. in this text. The entries keep their declared order.
  EXPECT_EQ(pairs,
            "SC1data>imported-chart1 SC1data>overridden-chart1 imported-chartA>imported-chartA "
            "imported-chartA-B>imported-chartA-B overridden-chartA-B>overridden-chartA-B "
            "SCBexported1A>. exports.SCBexported2>. exports.SC1exported1>. ");
}

TEST(ProcessDependenciesTest, ImportPrecedenceAcrossThreeLevels) {
  // Order: user values, the parent's values, imported values, the sub-chart's own values.
  auto app = [](std::string name, std::string values, bool imports) {
    // Each call builds a library of its own, so the four apps do not share a sub-chart. The
    // exported port 9090 reaches an app through the import named defaults.
    auto library = MakeChart("library", "0.1.0",
                             "exports: {defaults: {service: {type: ClusterIP, port: 9090}}}");
    return MakeChart(std::move(name), "0.1.0", values,
                     imports ? "- {name: library, version: 0.1.0, import-values: [defaults]}"
                             : "- {name: library, version: 0.1.0}",
                     {library});
  };
  // Only app1 gets a port from the umbrella. The others carry just the enabled flag, so their port
  // has to come from the app or from its library.
  auto umbrella = MakeChart("umbrella", "0.1.0", R"(
app1: {enabled: true, service: {type: ClusterIP, port: 3456}}
app2: {enabled: true}
app3: {enabled: true}
app4: {enabled: true}
)",
                            R"(
- {name: app1, version: 0.1.0, condition: app1.enabled}
- {name: app2, version: 0.1.0, condition: app2.enabled}
- {name: app3, version: 0.1.0, condition: app3.enabled}
- {name: app4, version: 0.1.0, condition: app4.enabled}
)",
                            {app("app1", "service: {type: ClusterIP, port: 1234}", true),
                             app("app2", "service: {type: ClusterIP, port: 8080}", true),
                             app("app3", "service: {type: ClusterIP}", true),
                             app("app4", "service: {type: ClusterIP, port: 1234}", false)});
  ASSERT_TRUE(ProcessDependenciesWithMerge(*umbrella, Value(), [](auto&) {}));
  std::string ports;
  for (const char* a : {"app1", "app2", "app3", "app4"}) {
    Result<Value> port = ValuesPathValue(umbrella->values, std::string(a) + ".service.port");
    ASSERT_TRUE(port.has_value()) << a;
    ports += Dump(*port);
  }
  // app1 takes the umbrella's 3456 over its own 1234. app2 keeps its own 8080, which outranks the
  // imported 9090. app3 sets no port and receives 9090 through the import. app4 imports nothing
  // and keeps 1234. Dump ends each value with a line break.
  EXPECT_EQ(ports, "3456\n8080\n9090\n1234\n");
}

TEST(ProcessDependenciesTest, AliasesCopyTheMatchingSubChart) {
  // There is one chart named sub, at 0.1.0, and four dependencies ask for it. The exact version
  // and ^0.1 both accept it, so those claims each need a chart under their own name, while 2.0.0
  // does not match.
  auto chart =
      MakeChart("parent", "0.1.0", "", R"(
- {name: sub, version: 0.1.0}
- {name: sub, alias: sub-b, version: ^0.1}
- {name: sub, alias: sub-c, version: 0.1.0, condition: sub-c.enabled}
- {name: sub, alias: too-new, version: 2.0.0}
- {name: stray, version: ""}
)",
                {MakeChart("sub", "0.1.0", "x: default"), MakeChart("stray", "1.0.0", "")});
  // The user values switch sub-c off, so this claim disappears again although its version matched.
  ASSERT_TRUE(ProcessDependencies(*chart, Values("{sub-b: {x: mine}, sub-c: {enabled: false}}"),
                                  [](auto&) {}));
  // The unclaimed chart (an empty constraint matches nothing) stays first; a dependency whose
  // constraint no sub-chart meets stays declared without a chart.
  std::vector<std::string> subs;
  for (const auto& s : chart->dependencies()) subs.push_back(s->Name());
  EXPECT_EQ(subs, (std::vector<std::string>{"stray", "sub", "sub-b"}));
  std::vector<std::string> declared;
  for (const Dependency& d : chart->metadata.dependencies) declared.push_back(d.name);
  // Compared with the chart list, too-new is extra: being unmatched does not remove a declaration.
  // Being disabled does, which is why sub-c is gone.
  EXPECT_EQ(declared, (std::vector<std::string>{"sub", "sub-b", "too-new", "stray"}));

  // Each copy takes the values under its own name.
  Result<Value> vals = CoalesceValues(*chart, Values("{sub-b: {x: mine}}"), [](auto&) {});
  ASSERT_TRUE(vals.has_value());
  EXPECT_EQ(Dump(*ValuesPathValue(*vals, "sub.x")), "default\n");
  EXPECT_EQ(Dump(*ValuesPathValue(*vals, "sub-b.x")), "mine\n");
}

// Processing may hand a sub-chart over instead of copying it, but only one that nothing outside
// the tree holds: a chart kept elsewhere is copied for every claim and stays as it was.
TEST(ProcessDependenciesTest, ASubChartHeldElsewhereIsCopiedNotRenamed) {
  // This variable is a second owner of the chart besides the tree. Renaming the object in place
  // would show through it.
  auto held = MakeChart("sub", "0.1.0", "x: default");
  auto chart = MakeChart("parent", "0.1.0", "", R"(
- {name: sub, alias: sub-a, version: 0.1.0}
- {name: sub, alias: sub-b, version: 0.1.0}
)",
                         {held});
  ASSERT_TRUE(ProcessDependencies(*chart, Values("{}"), [](auto&) {}));
  EXPECT_EQ(held->Name(), "sub");
  std::vector<std::string> subs;
  // Checked by address: neither result may be the held object, even for the last claim, and both
  // copies must point to the new parent.
  for (const auto& s : chart->dependencies()) {
    EXPECT_NE(s, held);
    EXPECT_EQ(s->parent(), chart.get());
    subs.push_back(s->Name());
  }
  EXPECT_EQ(subs, (std::vector<std::string>{"sub-a", "sub-b"}));
}

TEST(ProcessDependenciesTest, WarningsAndErrors) {
  // Chart a brings values made for the condition below: flag is a string, so it can't serve as a
  // boolean, and enabled is a real true.
  auto make = [](std::string deps) {
    return MakeChart(
        "parent", "0.1.0", "", deps,
        {MakeChart("a", "1.0.0", "flag: maybe\nenabled: true"), MakeChart("b", "1.0.0", "")});
  };
  std::vector<std::string> warnings;
  // The condition paths are tried from left to right. a.flag exists but is not a boolean, so it
  // warns and the search goes on. a.missing is skipped without a warning, and a.enabled settles it
  // with true. Neither import can be resolved: a has no exports table for "gone" and no table
  // called nope.
  auto chart = make(R"(
- name: a
  version: 1.0.0
  tags: [t1]
  condition: a.flag,a.missing,a.enabled
  import-values: [gone, {child: nope, parent: x}]
- {name: b, version: 1.0.0, tags: [t1]}
)");
  ASSERT_TRUE(ProcessDependencies(*chart, Values("tags: {t1: yes please}"),
                                  [&](const std::string& w) { warnings.push_back(w); }));
  // A tag that is neither true nor false leaves the dependency enabled.
  EXPECT_EQ(chart->dependencies().size(), 2u);
  // The order of the warnings shows the order of the work: tags for both charts come first, then
  // conditions, then imports. A plain import name is reported as the missing exports table, since
  // that is where it is looked up.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Warning: Tag 't1' for chart a returned non-bool value",
                          "Warning: Tag 't1' for chart b returned non-bool value",
                          "Warning: Condition path 'a.flag' for chart a returned non-bool value",
                          "Warning: ImportValues missing table: \"exports\" is not a table",
                          "Warning: ImportValues missing table from chart a: \"nope\" is not a "
                          "table",
                      }));

  // An import that points at nothing gives a warning, but one of the wrong type is an error and
  // ends processing. The number 1 is reported as float64 and an absent parent as nil.
  struct Bad {
    std::string deps, error;
  } bad[] = {
      {"- {name: a, version: 1.0.0, import-values: [{child: 1, parent: x}]}",
       "import-values child: interface conversion: interface {} is float64, not string"},
      {"- {name: a, version: 1.0.0, import-values: [{child: c}]}",
       "import-values parent: interface conversion: interface {} is nil, not string"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.deps);
    auto c = make(b.deps);
    Result<void> done = ProcessDependencies(*c, Value(), [](auto&) {});
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().Text(), b.error);
  }
  // A values error stops processing.
  auto c = make("- {name: a, version: 1.0.0}");
  // The key a is where the values table for sub-chart a belongs, so the number 5 can't be combined
  // with the chart's defaults, and the error names both the key and the value.
  Result<void> done = ProcessDependencies(*c, Values("a: 5"), [](auto&) {});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), "type mismatch on a: %!t(float64=5)");
}

}  // namespace
}  // namespace zarn::helm
