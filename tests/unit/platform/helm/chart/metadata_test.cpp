/*
 * Checks how chart metadata is decoded from YAML and then validated, and how paths are matched
 * against ignore rules. Decoding fills two outputs, a Metadata and a MetadataNulls, and the
 * validation tests hand that pair on to ValidateMetadata, so decoding has to come first. Decoded
 * fields are flattened to one line by Dump, and error texts are compared whole, so a reworded
 * message breaks its row. The ignore-rule test shares nothing with the other three.
 */
#include "platform/helm/chart/metadata.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/helm/chart/ignore_rules.h"

namespace zarn::helm {
namespace {

// Scalar fields are printed even when empty, so an untouched Metadata gives "|||||-", while empty
// lists add nothing. A dependency's repository is left out, so a wrong one does not show here.
std::string Dump(const Metadata& md) {
  std::string out = md.api_version + "|" + md.name + "|" + md.version + "|" + md.app_version + "|" +
                    md.description + "|" + (md.deprecated ? "deprecated" : "-");
  for (const auto& [k, v] : md.annotations) out += "|" + k + "=" + v;
  for (const auto& k : md.keywords) out += "|kw:" + k;
  for (const auto& m : md.maintainers) out += "|m:" + m.name + "<" + m.email + ">";
  for (const auto& d : md.dependencies) {
    out += "|d:" + d.name + "@" + d.version + (d.alias.empty() ? "" : "=" + d.alias);
    for (const auto& t : d.tags) out += "#" + t;
  }
  return out;
}

// Unquoted numbers lose their trailing zeros on the way to a string field: 1.0 becomes "1" and
// 1.10 becomes "1.1". A null leaves its field empty, and an unknown key is skipped.
TEST(MetadataTest, DecodesLikeHelm) {
  struct Case {
    std::string yaml;
    std::string want;  // Dump, or the error text
    bool ok;
  };
  // In the rows with two spellings, 'n' (0x6E) sorts after 'N' (0x4E), so name beats Name although
  // it stands first in the text. In the same way apiversion beats apiVersion.
  std::vector<Case> cases = {
      {"apiVersion: v2\nname: web\nversion: 1.0\nappVersion: 1.10\n", "v2|web|1|1.1||-", true},
      {"NAME: web\nVersion: 2\nDeprecated: true\n", "|web|2|||deprecated", true},
      // Spellings of one key: the byte-wise last one wins, wherever it stands.
      {"name: b\nName: a\n", "|b||||-", true},
      {"apiversion: v1\napiVersion: v2\n", "v1|||||-", true},
      {"annotations: {a: 1, b: true, c: x}\nkeywords: [1.5, k]\n",
       "|||||-|a=1|b=true|c=x|kw:1.5|kw:k", true},
      {"maintainers:\n- name: Ann\n  EMAIL: ann@example.com\n", "|||||-|m:Ann<ann@example.com>",
       true},
      {"dependencies:\n- name: db\n  version: 1.x\n  alias: main\n  tags: [a, 2]\n",
       "|||||-|d:db@1.x=main#a#2", true},
      {"description: null\nname: web\nunknown: [1]\n", "|web||||-", true},
      {"", "|||||-", true},
      {"name: [a]\n",
       "error unmarshaling JSON: while decoding JSON: json: cannot unmarshal array into Go struct "
       "field Metadata.name of type string",
       false},
      {"deprecated: \"yes\"\n",
       "error unmarshaling JSON: while decoding JSON: json: cannot unmarshal string into Go struct "
       "field Metadata.deprecated of type bool",
       false},
      {"- a\n",
       "error unmarshaling JSON: while decoding JSON: json: cannot unmarshal array into Go value "
       "of type chart.Metadata",
       false},
      {"name: [\n",
       "error converting YAML to JSON: yaml: line 1: did not find expected node content", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // Fresh outputs for each row, since fields left from the row before would turn up in Dump.
    Metadata md;
    MetadataNulls nulls;
    auto got = DecodeMetadata(c.yaml, &md, &nulls);
    if (!c.ok) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(Dump(md), c.want);
  }
}

// Several rows break more than one rule, and only the first problem is reported. Together they fix
// the order: apiVersion, name, version, type, maintainers, dependencies.
TEST(MetadataTest, ValidationErrorsInHelmsOrder) {
  const std::string base = "apiVersion: v2\nname: web\nversion: 1.0.0\n";
  struct Case {
    std::string yaml;
    std::string error;  // empty when valid
  };
  // Dependencies are checked in list order, so a null entry is reported before a duplicate that
  // follows it. An alias stands in for the name when looking for duplicates: b aliased to a
  // collides with a, while two entries named a with aliases x and y do not.
  std::vector<Case> cases = {
      {base, ""},
      {"apiVersion: v2\nname: web\nversion: v1.2\ntype: library\n", ""},
      {"name: web\n", "validation: chart.metadata.apiVersion is required"},
      {"apiVersion: v2\nversion: 1\ntype: bad\n", "validation: chart.metadata.name is required"},
      {"apiVersion: v2\nname: a/b\n", "validation: chart.metadata.name \"a/b\" is invalid"},
      {"apiVersion: v2\nname: web\ntype: bad\n", "validation: chart.metadata.version is required"},
      {"apiVersion: v2\nname: web\nversion: 1.2.3.4\n",
       "validation: chart.metadata.version \"1.2.3.4\" is invalid"},
      {"apiVersion: v2\nname: web\nversion: 1.0.0-01\n",
       "validation: chart.metadata.version \"1.0.0-01\" is invalid"},
      {base + "type: plugin\nmaintainers: [null]\n",
       "validation: chart.metadata.type must be application or library"},
      {base + "maintainers: [null]\ndependencies: [null]\n",
       "validation: maintainers must not contain empty or null nodes"},
      {base + "dependencies:\n- name: a\n  alias: b.c\n- null\n",
       "validation: dependency \"a\" has disallowed characters in the alias"},
      {base + "dependencies:\n- name: a\n- null\n- name: a\n",
       "validation: dependencies must not contain empty or null nodes"},
      {base + "dependencies:\n- name: a\n- name: b\n  alias: a\n",
       "validation: more than one dependency with name or alias \"a\""},
      {base + "dependencies:\n- name: a\n  alias: x\n- name: a\n  alias: y\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Metadata md;
    MetadataNulls nulls;
    // Each row has to decode, null list entries included, so that the error compared below can
    // come only from validation.
    ASSERT_TRUE(DecodeMetadata(c.yaml, &md, &nulls).has_value());
    auto got = ValidateMetadata(&md, nulls);
    EXPECT_EQ(got.has_value() ? "" : got.error().Text(), c.error);
  }
}

// Validation rewrites the struct in place. Tab, newline and U+00A0 become a plain space, while
// U+0001, U+0007 and U+200B are dropped. Nothing is trimmed, so "db\t" ends as "db " with its
// space.
TEST(MetadataTest, ValidationCleansTextFields) {
  Metadata md;
  MetadataNulls nulls;
  ASSERT_TRUE(DecodeMetadata("apiVersion: v2\nname: web\nversion: 1.0.0\n"
                             "description: \"a\\tb\\nc\\u0001d\\u00a0e\"\n"
                             "keywords: [\"x\\ny\"]\nmaintainers: [{name: \"Ann\\u0007\"}]\n"
                             "dependencies: [{name: \"db\\t\", repository: \"r\\u200bs\"}]\n",
                             &md, &nulls)
                  .has_value());
  ASSERT_TRUE(ValidateMetadata(&md, nulls).has_value());
  EXPECT_EQ(md.description, "a b cd e");
  EXPECT_EQ(md.keywords.at(0), "x y");
  EXPECT_EQ(md.maintainers.at(0).name, "Ann");
  EXPECT_EQ(md.dependencies.at(0).name, "db ");
  EXPECT_EQ(md.dependencies.at(0).repository, "rs");
}

// A pattern without an inner slash is tried on the last path element, so *.bak finds
// templates/a.bak. A leading slash ties it to the root, an inner slash makes it match the whole
// path, and a trailing slash limits it to directories.
TEST(IgnoreRulesTest, MatchesAsHelmignoreDoes) {
  struct Case {
    std::string rules;
    std::string path;
    bool is_dir;
    bool ignored;
  };
  // A negated rule ignores whatever fails to match it, unlike in .gitignore, where it brings a
  // path back: "!*.yaml" alone ignores README.md.
  std::vector<Case> cases = {
      {"*.bak", "templates/a.bak", false, true},
      {"*.bak", "a.bak.txt", false, false},
      {"/secret.txt", "secret.txt", false, true},
      {"/secret.txt", "docs/secret.txt", false, false},
      {"docs/*.md", "docs/a.md", false, true},
      {"docs/*.md", "x/docs/a.md", false, false},
      {"logs/", "logs", true, true},
      {"logs/", "logs", false, false},
      {"!*.yaml", "values.yaml", false, false},
      {"!*.yaml", "README.md", false, true},
      {"!keep/", "keep", true, false},
      {"!keep/", "keep", false, true},
      {"  # comment\n\n  *.tmp  \r\n", "x.tmp", false, true},
      {"\xEF\xBB\xBF*.tmp", "x.tmp", false, true},
      {"", "templates/.hidden", false, true},  // the built-in rule
      {"", "templates/sub/.hidden", false, false},
      {"", "templates/.", false, false},
      {".*", ".", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules + " ~ " + c.path);
    auto rules = IgnoreRules::Parse(c.rules);
    ASSERT_TRUE(rules.has_value()) << rules.error().Text();
    // Added to each row's own rules. With empty rules the outcome rests on the built-in one, which
    // takes templates/.hidden but neither a deeper dot file nor "templates/.".
    rules->AddDefaults();
    EXPECT_EQ(rules->Ignore(c.path, c.is_dir), c.ignored);
  }
  // Bad patterns are refused while parsing, before a path is matched.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"a/**/b", "double-star (**) syntax is not supported"},
           {"[a-", "syntax error in pattern"},
       }) {
    auto rules = IgnoreRules::Parse(text);
    ASSERT_FALSE(rules.has_value()) << text;
    EXPECT_EQ(rules.error().Text(), error);
  }
}

}  // namespace
}  // namespace zarn::helm
