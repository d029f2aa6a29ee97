/*
 * Tests how a chart's name, version and description become a deployment record, and how release
 * names and upgrade relations follow from such records. NewChartDeployment looks in the
 * description for a YAML mapping under the metadata key and fills labels, names and options from
 * it. The cases draw a line between two kinds of bad input: text without a usable block and option
 * values of the wrong kind fall back to defaults, while a bad chart version, a label without a
 * name or a label with a bad version is an error. GetReleaseName, GetReleaseNamespace and
 * IsChartUpgrade then work on the finished record alone.
 */
#include "deployment/chart/chart_deployment.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deployment/chart/deployment_key.h"
#include "platform/semver/constraints.h"
#include "platform/semver/version.h"

namespace zarn::deployment {
namespace {

// A description holding a metadata block in block style.
std::string Block(const std::string& body) {
  // The body is placed under the key as it is, so the caller must indent it; a key at the left
  // margin would start a new top-level entry.
  return std::string(kDeploymentMetadataKey) + ":\n" + body;
}

HelmChartDeployment MustNew(const std::string& name, const std::string& version,
                            const std::string& description, const std::string& url = "") {
  auto d = NewChartDeployment({.name = name, .version = version, .description = description}, url);
  // The error text is read only when the expectation fails, which is the only time that an error
  // exists.
  EXPECT_TRUE(d.has_value()) << d.error().Text();
  // After a failure the caller gets an empty record, so its own comparisons still run instead of
  // reading a missing value.
  return d.value_or(HelmChartDeployment{});
}

// The JSON form is the compact dump of a deployment: every case compares it as one string.
TEST(NewChartDeploymentTest, ReadsTheMetadataBlock) {
  struct Case {
    std::string name;
    std::string version;
    std::string description;
    std::string want;
  };
  // These two lists are written even when empty, unlike namespace, nameType, displayName and
  // deploymentControl, which are left out.
  const std::string empty_lists = R"("requires":[],"provides":[])";
  std::vector<Case> cases = {
      {"prose description", "1.2.3", "A web shop.\nIt sells things: many.",
       R"({"apiVersion":"","chartName":"web","chartVersion":"1.2.3","chartVersionDisplay":"1.2.3",)"
       R"("chartRepoUrl":"https://repo/web-1.2.3.tgz",)" +
           empty_lists + R"(,"deployOptions":{}})"},
      {"empty description", "1.4.0+build.5", "",
       R"({"apiVersion":"","chartName":"web","chartVersion":"1.4.0+build.5",)"
       R"("chartVersionDisplay":"1.4.0","chartRepoUrl":"https://repo/web-1.2.3.tgz",)" +
           empty_lists + R"(,"deployOptions":{}})"},
      {"v prefix and pre-release keep all but the build metadata", "v2.0.0-rc.1+b7", "x: 1",
       R"({"apiVersion":"","chartName":"web","chartVersion":"v2.0.0-rc.1+b7",)"
       R"("chartVersionDisplay":"v2.0.0-rc.1","chartRepoUrl":"https://repo/web-1.2.3.tgz",)" +
           empty_lists + R"(,"deployOptions":{}})"},
      {"full block", "1.0.0", Block(R"(  apiVersion: v1
  requires:
    - name: db
      value: postgres
      version: ">=1.2, <3"
    - name: cache
  provides:
    - {name: web, version: 1.0.0}
  namespace: shop
  nameType: NAME
  displayName: Web <shop> & co
  deployOptions: {order: -5, downgradeOrder: 7, wait: true, skipDryRun: true}
  deploymentControl:
    - name: zarn-system-needs-reboot
      value: "now"
)"),
       R"({"apiVersion":"v1","chartName":"web","chartVersion":"1.0.0","chartVersionDisplay":"1.0.0",)"
       R"("chartRepoUrl":"https://repo/web-1.2.3.tgz",)"
       R"("requires":[{"name":"db","value":"postgres","version":"\u003e=1.2, \u003c3"},{"name":"cache"}],)"
       R"("provides":[{"name":"web","version":"1.0.0"}],"namespace":"shop","nameType":"NAME",)"
       R"("displayName":"Web \u003cshop\u003e \u0026 co",)"
       R"("deployOptions":{"order":-5,"downgradeOrder":7,"wait":true,"skipDryRun":true},)"
       R"("deploymentControl":[{"name":"zarn-system-needs-reboot","value":"now"}]})"},
      {"flow style on one line, as Helm's loader leaves descriptions", "1.0.0",
       R"({"deployment.zarn.io/metadata": {"provides": [{"name": "x"}], "nameType": "NAME"}})",
       R"({"apiVersion":"","chartName":"web","chartVersion":"1.0.0","chartVersionDisplay":"1.0.0",)"
       R"("chartRepoUrl":"https://repo/web-1.2.3.tgz","requires":[],"provides":[{"name":"x"}],)"
       R"("nameType":"NAME","deployOptions":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToJSON(MustNew("web", c.version, c.description, "https://repo/web-1.2.3.tgz")),
              c.want);
  }
}

// Fields of one metadata block, by key: nameType, displayName, options and scalar text forms.
TEST(NewChartDeploymentTest, FieldRules) {
  struct Case {
    std::string name;
    std::string body;  // lines of the metadata block
    std::string want;  // the JSON members after "provides":[...]
  };
  // Any block, even {}, gets NAME_MAJOR when nameType is missing, and so does the lower-case
  // spelling, as the match is case-sensitive. Scalars become text after YAML has given them a
  // type, so off turns into "false", 0x1F into "31", 0777 into 7*64 + 7*8 + 7 = "511" and 1e6 into
  // "1e+06". A value of the wrong kind counts as absent without an error, so a list under
  // displayName and a mapping under display-name leave no display name at all.
  std::vector<Case> cases = {
      {"block without nameType", "  namespace: ns\n",
       R"("namespace":"ns","nameType":"NAME_MAJOR","deployOptions":{})"},
      {"empty block", "  {}\n", R"("nameType":"NAME_MAJOR","deployOptions":{})"},
      {"nameType in lower case", "  nameType: name\n",
       R"("nameType":"NAME_MAJOR","deployOptions":{})"},
      {"displayName wins over display-name", "  display-name: b\n  displayName: a\n",
       R"("nameType":"NAME_MAJOR","displayName":"a","deployOptions":{})"},
      {"display-name when displayName is absent", "  display-name: b\n",
       R"("nameType":"NAME_MAJOR","displayName":"b","deployOptions":{})"},
      {"floats in their shortest form", "  displayName: 1e6\n  namespace: 0.25\n",
       R"("namespace":"0.25","nameType":"NAME_MAJOR","displayName":"1e+06","deployOptions":{})"},
      {"YAML 1.1 words are booleans", "  namespace: off\n  displayName: Yes\n",
       R"("namespace":"false","nameType":"NAME_MAJOR","displayName":"true","deployOptions":{})"},
      {"integers in decimal", "  namespace: 0x1F\n  displayName: 0777\n",
       R"("namespace":"31","nameType":"NAME_MAJOR","displayName":"511","deployOptions":{})"},
      {"null and collections where text belongs count as absent",
       "  namespace: ~\n  displayName: [a]\n  display-name: {b: c}\n  apiVersion:\n",
       R"("nameType":"NAME_MAJOR","deployOptions":{})"},
      {"deployOptions that is not a mapping", "  deployOptions: [order, 5]\n",
       R"("nameType":"NAME_MAJOR","deployOptions":{})"},
      {"keys that are not text do not disturb lookups",
       "  deployOptions: {true: x, 1: y, \"wait\": on}\n",
       R"("nameType":"NAME_MAJOR","deployOptions":{"wait":true})"},
      {"empty deploymentControl is left out", "  deploymentControl: []\n",
       R"("nameType":"NAME_MAJOR","deployOptions":{})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json = ToJSON(MustNew("web", "1.0.0", Block(c.body)));
    // The members that are the same in each case; they are checked first and then cut off, so that
    // want holds only what the block can change.
    std::string head =
        R"({"apiVersion":"","chartName":"web","chartVersion":"1.0.0","chartVersionDisplay":"1.0.0",)"
        R"("chartRepoUrl":"","requires":[],"provides":[],)";
    // Has to be an ASSERT: substr throws when the text is shorter than head.
    ASSERT_TRUE(json.starts_with(head)) << json;
    // The wanted members are written without the closing brace of the record, which is added here.
    EXPECT_EQ(json.substr(head.size()), c.want + "}");
  }
}

TEST(NewChartDeploymentTest, OrderAndFlagTexts) {
  struct Case {
    std::string yaml;  // the value written after "order: " and "wait: "
    int32_t order;
    bool flag;
  };
  // For order, quoted and plain numbers take the same base prefixes: "017" is 8 + 7 = 15 and -0x10
  // is -16. Values beyond 32 bits are clamped to the nearest bound, so 3000000000 gives
  // 2147483647. This holds for quoted digits too long for 64 bits as well. Text that is not a
  // whole number, such as 12abc or 1.5, gives 0 and no error.
  std::vector<Case> cases = {
      {"12", 12, false},
      {"12abc", 0, false},
      {"0x10", 16, false},
      {"\"0x10\"", 16, false},
      {"\"0o17\"", 15, false},
      {"\"017\"", 15, false},
      {"0b101", 5, false},
      {"\"1_000\"", 1000, false},
      {"-0x10", -16, false},
      {"3000000000", 2147483647, false},
      {"-3000000000", -2147483648, false},
      {"18446744073709551615", 2147483647, false},  // uint64 in YAML, still clamped
      {"\"-99999999999999999999\"", -2147483648, false},
      {"1.5", 0, false},
      {"1e3", 1000, false},  // a float 1000 whose text is "1000"
      {"1", 1, true},
      {"yes", 0, true},
      {"\"yes\"", 0, false},
      {"on", 0, true},
      {"y", 0, true},
      {"t", 0, true},
      {"T", 0, true},
      {"TRUE", 0, true},
      {"\"True\"", 0, true},
      {"\"tRUE\"", 0, false},
      {"no", 0, false},
      {"2", 2, false},
      {"~", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The same text goes into two numeric and two boolean options, so each row checks both
    // readings and shows that the paired options follow the same rules.
    auto d =
        MustNew("web", "1.0.0",
                Block("  deployOptions:\n    order: " + c.yaml + "\n    downgradeOrder: " + c.yaml +
                      "\n    wait: " + c.yaml + "\n    skipDryRun: " + c.yaml + "\n"));
    EXPECT_EQ(d.deploy_options.order, c.order);
    EXPECT_EQ(d.deploy_options.downgrade_order, c.order);
    // The flag is true for YAML booleans such as yes, on and y, and for texts such as 1, t, T and
    // "True". In quotes, "yes" is plain text and gives false, as does the odd spelling "tRUE". The
    // number 2 is false, although 1 is true.
    EXPECT_EQ(d.deploy_options.wait, c.flag);
    EXPECT_EQ(d.deploy_options.skip_dry_run, c.flag);
  }
}

TEST(NewChartDeploymentTest, LabelsSkipWhatIsNotAMapping) {
  // Of the four entries under requires only the mapping survives; the string, the list and the
  // null are dropped without an error. Text in place of the provides sequence gives no labels at
  // all.
  auto d = MustNew("web", "1.0.0", Block(R"(  requires:
    - just-a-string
    - [a, b]
    - name: 5
      value: true
      version: 1.2
    - ~
  provides: not-a-sequence
  deploymentControl:
    - 7
    - {name: reboot}
)"));
  ASSERT_EQ(d.requires_labels.size(), 1u);
  // Number, boolean and float are kept as the texts "5", "true" and "1.2". The outer parentheses
  // stop the macro from splitting its arguments at the commas of the braced list.
  EXPECT_EQ(d.requires_labels[0], (HelmDeploymentLabel{"5", "true", "1.2"}));
  EXPECT_TRUE(d.provides_labels.empty());
  ASSERT_EQ(d.deployment_control.size(), 1u);
  // A value that is not given is an empty string in the record.
  EXPECT_EQ(d.deployment_control[0], (HelmDeploymentControlLabel{"reboot", ""}));
}

TEST(NewChartDeploymentTest, DescriptionsWithoutABlock) {
  // A description is free text, so none of these may fail: a YAML syntax error, a top-level list,
  // a foreign key, or text or a list under the right key all count as a description without a
  // block.
  std::vector<std::string> descriptions = {
      "plain prose",
      "- a\n- list",
      "a: [unclosed",                                    // not YAML at all
      "other.io/metadata:\n  nameType: NAME\n",          // another key
      std::string(kDeploymentMetadataKey) + ": text\n",  // not a mapping under the key
      std::string(kDeploymentMetadataKey) + ":\n  - a\n",
      "\t{",
  };
  for (const auto& description : descriptions) {
    SCOPED_TRACE(description);
    auto d = MustNew("web", "1.0.0", description);
    // Empty, not NAME_MAJOR: this is how a record without a block differs from one whose block is
    // {}.
    EXPECT_EQ(d.name_type, "");
    EXPECT_EQ(ToJSON(d),
              R"({"apiVersion":"","chartName":"web","chartVersion":"1.0.0",)"
              R"("chartVersionDisplay":"1.0.0","chartRepoUrl":"","requires":[],"provides":[],)"
              R"("deployOptions":{}})");
  }
}

// Checks the two faces of each error: the message meant for the client, and the full text, which
// adds the chart as name/version and, for a bad label version, the label and the version it was
// given.
TEST(NewChartDeploymentTest, Errors) {
  struct Case {
    std::string name;
    std::string version;
    std::string description;
    std::string message;
    std::string text;  // the full technical text with internal details
  };
  // The chart version is checked with or without a block. A null name counts as missing. requires
  // takes a constraint and provides takes a single version, so >=1 is refused under provides
  // although it would be a valid constraint. In the last case the block lists deploymentControl
  // first, yet the provides error is reported: the labels are checked in a fixed order, not in
  // that of the document.
  std::vector<Case> cases = {
      {"invalid chart version", "1.x", "", "invalid chart-version",
       "invalid chart-version (web/1.x): Invalid Semantic Version"},
      {"invalid chart version without block", "", "prose", "invalid chart-version",
       "invalid chart-version (web/): Invalid Semantic Version"},
      {"requires without name", "1.0.0", Block("  requires:\n    - value: x\n"),
       "invalid chart-requires: \"name\" is missing",
       "invalid chart-requires: \"name\" is missing (web/1.0.0)"},
      {"requires with a null name", "1.0.0", Block("  requires:\n    - name:\n"),
       "invalid chart-requires: \"name\" is missing",
       "invalid chart-requires: \"name\" is missing (web/1.0.0)"},
      {"requires with a bad constraint", "1.0.0",
       Block("  requires:\n    - {name: db, version: \">>1\"}\n"),
       "invalid chart-requires: invalid version-constraint",
       "invalid chart-requires: invalid version-constraint (chart: web/1.0.0; label: db; "
       "version: >>1)"},
      {"provides without name", "1.0.0", Block("  provides:\n    - version: 1.0.0\n"),
       "invalid chart-provides: \"name\" is missing",
       "invalid chart-provides: \"name\" is missing (web/1.0.0)"},
      {"provides with a constraint for version", "1.0.0",
       Block("  provides:\n    - {name: web, version: \">=1\"}\n"),
       "invalid chart-provides: invalid version",
       "invalid chart-provides: invalid version (chart: web/1.0.0; label: web; version: >=1)"},
      {"deploymentControl without name", "1.0.0", Block("  deploymentControl:\n    - value: x\n"),
       "invalid deployment-control: \"name\" is missing",
       "invalid deployment-control: \"name\" is missing (web/1.0.0)"},
      {"the first error in key order wins", "1.0.0",
       Block("  deploymentControl: [{value: x}]\n  provides: [{value: y}]\n"),
       "invalid chart-provides: \"name\" is missing",
       "invalid chart-provides: \"name\" is missing (web/1.0.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d =
        NewChartDeployment({.name = "web", .version = c.version, .description = c.description}, "");
    // Stops here when there is a value, because the lines below read the error.
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(GetMessage(d.error()), c.message);
    // The text "invalid chart-requires: ..." is one message in spite of its colon, not a message
    // wrapped around another.
    EXPECT_EQ(GetMessages(d.error()).size(), 1u);
    EXPECT_EQ(GetHTTPStatus(d.error()), 400);
    EXPECT_EQ(d.error().Text(), c.text);
  }
}

TEST(ReleaseNameTest, GetReleaseName) {
  struct Case {
    std::string chart, version, name_type, want;
  };
  // The chart name is reduced to its last path element, without trailing slashes, and cut at the
  // dot, so charts/web// gives web and my.db gives my; if nothing is left, "chart" is used. Unless
  // the type is NAME, the major version follows, and major 0 counts as 1: 0.9.0 and 1.0.0 both
  // give mydb-v1. A version that cannot be parsed ends in "-vINVALID", and with NAME it does not
  // matter.
  std::vector<Case> cases = {
      {"mydb", "2.3.1", "NAME_MAJOR", "mydb-v2"},
      {"mydb", "0.9.0", "NAME_MAJOR", "mydb-v1"},
      {"mydb", "1.0.0", "", "mydb-v1"},
      {"mydb", "2.3.1", "NAME", "mydb"},
      {"my.db", "1.0.0", "NAME_MAJOR", "my-v1"},
      {"my.db", "1.0.0", "NAME", "my"},
      {"charts/web", "3.0.0", "", "web-v3"},
      {"charts/web//", "3.0.0", "", "web-v3"},
      {"", "1.0.0", "", "chart-v1"},
      {".", "1.0.0", "NAME", "chart"},
      {"web", "not-a-version", "NAME_MAJOR", "web-vINVALID"},
      {"web", "not-a-version", "NAME", "web"},
      {"web", "v12.0.0-rc.1+b", "", "web-v12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chart + " " + c.version + " " + c.name_type);
    // Filled by hand, since NewChartDeployment would refuse a version such as not-a-version before
    // a name could be derived.
    HelmChartDeployment d;
    d.chart_name = c.chart;
    d.chart_version = c.version;
    d.name_type = c.name_type;
    EXPECT_EQ(GetReleaseName(d), c.want);
  }
}

TEST(ReleaseNameTest, GetReleaseNamespace) {
  HelmChartDeployment d;
  d.chart_name = "web";
  // While no namespace is set, the plain chart name serves as one, without a major version behind
  // it.
  EXPECT_EQ(GetReleaseNamespace(d), "web");
  d.namespace_name = "shop";
  EXPECT_EQ(GetReleaseNamespace(d), "shop");
}

TEST(IsChartUpgradeTest, RelationOfTwoVersions) {
  struct Case {
    std::string existing_name, existing_version, existing_type;
    std::string new_name, new_version, new_type;
    // Empty when no relation holds: another chart, another major version where both names carry
    // one, or just one version that cannot be parsed.
    std::string want;
  };
  // With major versions in the names, 1.9.0 and 2.0.0 belong to web-v1 and web-v2, two separate
  // releases, so there is no relation. One side with type NAME is enough to make them comparable.
  // 0.5.0 to 1.0.0 is an upgrade, because major 0 is named v1 too. Build metadata and a leading v
  // do not count, and 1.3.0-rc.1 ranks below 1.3.0. Equal texts are the same version even if
  // neither can be parsed.
  std::vector<Case> cases = {
      {"web", "1.2.0", "", "web", "1.2.0+build7", "", "SAME_VERSION"},
      {"web", "1.2.0", "NAME_MAJOR", "web", "1.2.0", "NAME_MAJOR", "SAME_VERSION"},
      {"web", "1.2.0", "", "web", "1.3.0", "", "UPGRADE"},
      {"web", "1.3.0", "", "web", "1.2.0", "", "DOWNGRADE"},
      {"web", "1.3.0", "", "web", "1.3.0-rc.1", "", "DOWNGRADE"},
      {"web", "1.9.0", "NAME_MAJOR", "web", "2.0.0", "NAME_MAJOR", ""},
      {"web", "1.9.0", "", "web", "2.0.0", "", ""},
      {"web", "1.9.0", "NAME", "web", "2.0.0", "NAME_MAJOR", "UPGRADE"},
      {"web", "2.0.0", "NAME_MAJOR", "web", "1.9.0", "NAME", "DOWNGRADE"},
      {"web", "0.5.0", "", "web", "1.0.0", "", "UPGRADE"},
      {"web", "1.0.0", "", "db", "1.1.0", "", ""},
      {"web", "bad", "", "web", "1.0.0", "NAME", ""},
      {"web", "bad", "", "web", "bad", "", "SAME_VERSION"},
      {"web", "v1.0.0", "", "web", "1.0.0", "", "SAME_VERSION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing_version + " -> " + c.new_version);
    // Only these three fields are set, so the result cannot depend on labels or options.
    HelmChartDeployment existing, next;
    existing.chart_name = c.existing_name;
    existing.chart_version = c.existing_version;
    existing.name_type = c.existing_type;
    next.chart_name = c.new_name;
    next.chart_version = c.new_version;
    next.name_type = c.new_type;
    EXPECT_EQ(IsChartUpgrade(existing, next), c.want);
  }
}

// A requirement without version stands for "<2", which a pre-release provision never meets.
TEST(DefaultVersionsTest, RequirementWithoutVersion) {
  auto constraint = semver::NewConstraint(kDefaultRequiresVersion);
  ASSERT_TRUE(constraint.has_value());
  struct Case {
    std::string provided;
    bool ok;
  };
  // 1.5.0-beta is below 2 in version order and is still refused, while 2.0.0 is the excluded bound
  // itself. The last row ties the two defaults together: a requirement and a provision that both
  // lack a version must match.
  for (const auto& c : std::vector<Case>{{"1.5.0-beta", false},
                                         {"1.9.9", true},
                                         {"2.0.0", false},
                                         {std::string(kDefaultProvidesVersion), true}}) {
    SCOPED_TRACE(c.provided);
    auto v = semver::NewVersion(c.provided);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(constraint->Check(*v), c.ok);
  }
}

TEST(DeploymentKeyTest, KeysShareThePrefix) {
  // The expected keys are built from the shared prefix, so a key changed without the others fails
  // here. The prefix itself is pinned by the flow-style case above, which spells the metadata key
  // out in full.
  EXPECT_EQ(kDeploymentMetadataKey, std::string(kDeploymentKeyPrefix) + "/metadata");
  EXPECT_EQ(kDeploymentValuesLabel, std::string(kDeploymentKeyPrefix) + "/values");
  EXPECT_EQ(kDeploymentNamespaceLabel, std::string(kDeploymentKeyPrefix) + "/namespace");
}

}  // namespace
}  // namespace zarn::deployment
