/*
 * Reads repository index text into charts with sorted versions, then uses the result to pick a
 * version, and separately resolves chart URLs against a repository address. Loading has three
 * outcomes that the tests keep apart: an entry is kept, an invalid entry is dropped with a log
 * line, or the whole text is refused with an error. Two tests compare data pointers, because
 * sharing of repeated content cannot be seen from the content itself. The URL test works on plain
 * strings and needs no index.
 */
#include "platform/helm/repo/repo_index.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "support/log_capture.h"

namespace zarn::helm {
namespace {

// "chart: v1 v2; chart2: ..." with versions in stored order.
std::string DumpEntries(const IndexFile& index) {
  std::string out;
  // A chart without versions still shows up, as a bare name and colon, so a dump tells an empty
  // chart from an absent one.
  for (const ChartEntry& e : index.entries()) {
    if (!out.empty()) out += "; ";
    out += std::string(e.name) + ":";
    for (const ChartVersion& v : e.versions) out += " " + std::string(v.version);
  }
  return out;
}

using zarn::testing::LogCapture;

TEST(RepoIndexTest, SortsVersionsHighestFirstAndDropsInvalidEntries) {
  // The unquoted version 1.0 is a YAML number and arrives as the text 1, which still counts as a
  // valid version. The 0.9.0 entry is kept although two of its dependencies share the alias y.
  const std::string text = R"(apiVersion: v1
generated: "2024-01-02T03:04:05Z"
entries:
  web:
  - {name: web, version: 1.2.0}
  - {name: web, version: 1.10.0}
  - {name: web, version: 1.10.0-rc.1}
  - {name: web, version: v1.9}
  - {name: web, version: 1.10.0-beta.2}
  - {name: web, version: 1.0}
  - {name: web, version: not-a-version}
  - {name: web}
  - {name: a/b, version: 1.0.0}
  - {version: 2.0.0}
  - {name: web, version: 3.0.0, type: plugin}
  - {name: web, version: 4.0.0, maintainers: [null]}
  - {name: web, version: 5.0.0, dependencies: [{name: x, alias: "a.b"}]}
  - {name: web, version: 6.0.0, dependencies: [{name: x}, null]}
  - null
  - {name: web, version: 0.9.0, dependencies: [{name: x, alias: y}, {name: z, alias: y}]}
  db:
  - name: db
    version: 0.1.0
  empty:
)";
  // The capture has to exist before LoadIndex runs, since the lines about dropped entries are
  // written during loading.
  LogCapture log;
  auto index = LoadIndex(text, "https://charts.example.com");
  ASSERT_TRUE(index.has_value()) << index.error().Text();
  // Versions are ordered by number, not by text, so 1.10.0 comes before 1.2.0. Its prereleases
  // follow the release itself, rc.1 ahead of beta.2, and v1.9 is placed as 1.9.0 but keeps its
  // original text. Charts come out by name, with db first although the text starts with web.
  EXPECT_EQ(DumpEntries(*index),
            "db: 0.1.0; empty:; web: 1.10.0 1.10.0-rc.1 1.10.0-beta.2 v1.9 1.2.0 1 0.9.0");
  EXPECT_EQ(index->api_version(), "v1");
  EXPECT_EQ(index->generated(), "2024-01-02T03:04:05Z");
  EXPECT_EQ(index->Find("web")->versions[0].api_version, "v1");  // defaulted
  // A name that is not in the index gives a null pointer, so callers must check before they reach
  // for versions.
  EXPECT_EQ(index->Find("nope"), nullptr);
  const std::string from = " from https://charts.example.com: validation: ";
  // Lines appear from the last entry of the list to the first, so the null entry is reported first
  // and not-a-version last. The quoted chart is the key in the entries map, which is why the entry
  // named a/b and the one without a name are both reported under web. The null entry has no
  // version to quote and no validation text.
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "skipping loading invalid entry for chart \"web\" from "
                           "https://charts.example.com: empty entry",
                           "skipping loading invalid entry for chart \"web\" \"6.0.0\"" + from +
                               "dependencies must not contain empty or null nodes",
                           "skipping loading invalid entry for chart \"web\" \"5.0.0\"" + from +
                               "dependency \"x\" has disallowed characters in the alias",
                           "skipping loading invalid entry for chart \"web\" \"4.0.0\"" + from +
                               "maintainers must not contain empty or null nodes",
                           "skipping loading invalid entry for chart \"web\" \"3.0.0\"" + from +
                               "chart.metadata.type must be application or library",
                           "skipping loading invalid entry for chart \"web\" \"2.0.0\"" + from +
                               "chart.metadata.name is required",
                           "skipping loading invalid entry for chart \"web\" \"1.0.0\"" + from +
                               "chart.metadata.name \"a/b\" is invalid",
                           "skipping loading invalid entry for chart \"web\" \"\"" + from +
                               "chart.metadata.version is required",
                           "skipping loading invalid entry for chart \"web\" \"not-a-version\"" +
                               from + "chart.metadata.version \"not-a-version\" is invalid",
                       }));
}

TEST(RepoIndexTest, ReadsEveryFieldOfAnEntry) {
  // Name is spelled with a capital to show that keys match regardless of case. The checksum,
  // engine, tillerVersion, url and serverInfo keys are not compared below; they are here because
  // the strict check for unknown keys must accept them.
  const std::string text = R"(apiVersion: v1
entries:
  app:
  - apiVersion: v2
    Name: app
    version: 1.0.0
    appVersion: 1.10
    description: "first\tline\nsecond line\u0007"
    home: https://example.com
    icon: https://example.com/icon.png
    keywords: [web, 3]
    sources: [https://github.com/x/app]
    maintainers:
    - {name: Ann, email: ann@example.com, url: https://ann.example.com}
    dependencies:
    - {name: db, version: ^1.0, repository: https://r.example.com, condition: db.enabled,
       tags: [back], alias: store, enabled: true, import-values: [a, {child: b, parent: c}]}
    kubeVersion: ">=1.20.0-0"
    type: application
    annotations: {category: web, "b": "2"}
    deprecated: yes
    removed: false
    urls: [charts/app-1.0.0.tgz, https://mirror.example.com/app-1.0.0.tgz]
    created: 2024-01-02T03:04:05.123Z
    digest: 0123abcd
    checksum: old
    engine: gotpl
    tillerVersion: ">2.0"
    url: old
publicKeys: [key1]
annotations: {owner: team}
serverInfo: {contextPath: /x}
)";
  auto index = LoadIndex(text, "src");
  ASSERT_TRUE(index.has_value()) << index.error().Text();
  const ChartVersion& v = index->Find("app")->versions[0];
  // Each item is followed by a comma, so an item count that is off by one shows up even if the
  // extra item is empty. The keyword 3, a number in the YAML, comes back as text.
  auto list = [](std::span<const std::string_view> l) {
    std::string s;
    for (auto x : l) s += std::string(x) + ",";
    return s;
  };
  EXPECT_EQ(v.api_version, "v2");
  EXPECT_EQ(v.name, "app");
  // Unquoted 1.10 is read as a number, so its last zero is lost before it becomes text.
  EXPECT_EQ(v.app_version, "1.1");
  // The raw string leaves the escapes for YAML to decode. The decoded tab and newline each turn
  // into a space, and the control character at the end is removed.
  EXPECT_EQ(v.description, "first line second line");
  EXPECT_EQ(v.home, "https://example.com");
  EXPECT_EQ(v.icon, "https://example.com/icon.png");
  EXPECT_EQ(list(v.keywords), "web,3,");
  EXPECT_EQ(list(v.sources), "https://github.com/x/app,");
  ASSERT_EQ(v.maintainers.size(), 1u);
  EXPECT_EQ(v.maintainers[0].email, "ann@example.com");
  EXPECT_EQ(v.maintainers[0].url, "https://ann.example.com");
  ASSERT_EQ(v.dependencies.size(), 1u);
  const IndexDependency& d = v.dependencies[0];
  EXPECT_EQ(std::string(d.name) + "|" + std::string(d.version) + "|" + std::string(d.repository) +
                "|" + std::string(d.condition) + "|" + list(d.tags) + "|" + std::string(d.alias),
            "db|^1.0|https://r.example.com|db.enabled|back,|store");
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(v.kube_version, ">=1.20.0-0");
  EXPECT_EQ(v.type, "application");
  ASSERT_EQ(v.annotations.size(), 2u);
  // Annotations are sorted by key, so b comes before category although the text has them the other
  // way round.
  EXPECT_EQ(v.annotations[0], StringPair("b", "2"));
  EXPECT_EQ(v.annotations[1], StringPair("category", "web"));
  // The text says yes, which YAML 1.1 reads as a boolean.
  EXPECT_TRUE(v.deprecated);
  EXPECT_FALSE(v.removed);
  EXPECT_EQ(list(v.urls), "charts/app-1.0.0.tgz,https://mirror.example.com/app-1.0.0.tgz,");
  EXPECT_EQ(v.created, "2024-01-02T03:04:05.123Z");
  EXPECT_EQ(v.digest, "0123abcd");
  EXPECT_EQ(list(index->public_keys()), "key1,");
  ASSERT_EQ(index->annotations().size(), 1u);
  EXPECT_EQ(index->annotations()[0], StringPair("owner", "team"));
}

TEST(RepoIndexTest, SharesRepeatedTextsBetweenVersions) {
  auto index = LoadIndex(R"(apiVersion: v1
entries:
  a:
  - {name: a, version: 1.0.0, description: the same long description of chart a}
  - {name: a, version: 2.0.0, description: the same long description of chart a}
)",
                         "src");
  ASSERT_TRUE(index.has_value()) << index.error().Text();
  const auto& vs = index->Find("a")->versions;
  // Equal pointers prove that both descriptions are one stored text; comparing the strings would
  // pass for two separate copies as well.
  EXPECT_EQ(vs[0].description.data(), vs[1].description.data());
}

// Tables that repeat from version to version are stored once; tables that differ in any part keep
// their own contents.
TEST(RepoIndexTest, SharesRepeatedTablesButKeepsDifferentOnesApart) {
  // Versions 1.0.0 and 2.0.0 have identical tables and must share them. The other two come close
  // on purpose: 3.0.0 swaps the keywords, changes an annotation value and adds a url and enabled,
  // while 4.0.0 has keywords that are a mere prefix of the shared list, the same maintainer twice,
  // and dependencies that differ in tags or condition. Matching by length, by first item or by
  // part of the fields would mix them up.
  auto index = LoadIndex(R"(apiVersion: v1
entries:
  a:
  - name: a
    version: 1.0.0
    keywords: [x, z]
    maintainers: [{name: m, email: e}]
    annotations: {k: v}
    dependencies: [{name: d, version: 1.x, tags: [t]}]
  - name: a
    version: 2.0.0
    keywords: [x, z]
    maintainers: [{name: m, email: e}]
    annotations: {k: v}
    dependencies: [{name: d, version: 1.x, tags: [t]}]
  - name: a
    version: 3.0.0
    keywords: [z, x]
    maintainers: [{name: m, email: e, url: u}]
    annotations: {k: w}
    dependencies: [{name: d, version: 1.x, tags: [t], enabled: true}]
  - name: a
    version: 4.0.0
    keywords: [x]
    maintainers: [{name: m, email: e}, {name: m, email: e}]
    annotations: {k: v, l: v}
    dependencies: [{name: d, version: 1.x, tags: [u]}, {name: d, version: 1.x, condition: c}]
)",
                         "src");
  ASSERT_TRUE(index.has_value()) << index.error().Text();
  // Empty fields are written out too, as in m/e/ for a maintainer without a url, so a value picked
  // up from a similar table would be visible.
  auto dump = [](const ChartVersion& v) {
    std::string out = std::string(v.version) + " k=";
    for (auto k : v.keywords) out += std::string(k) + ",";
    out += " m=";
    for (const auto& m : v.maintainers) {
      out += fmt::format("{}/{}/{},", m.name, m.email, m.url);
    }
    out += " a=";
    for (const auto& [k, x] : v.annotations) out += fmt::format("{}:{},", k, x);
    out += " d=";
    for (const auto& d : v.dependencies) {
      out += fmt::format("{}/{}/{}/{}/[{}],", d.name, d.version, d.condition, d.enabled,
                         fmt::join(d.tags, " "));
    }
    return out;
  };
  const auto& vs = index->Find("a")->versions;
  ASSERT_EQ(vs.size(), 4u);
  EXPECT_EQ(dump(vs[0]), "4.0.0 k=x, m=m/e/,m/e/, a=k:v,l:v, d=d/1.x//false/[u],d/1.x/c/false/[],");
  EXPECT_EQ(dump(vs[1]), "3.0.0 k=z,x, m=m/e/u, a=k:w, d=d/1.x//true/[t],");
  EXPECT_EQ(dump(vs[2]), "2.0.0 k=x,z, m=m/e/, a=k:v, d=d/1.x//false/[t],");
  EXPECT_EQ(dump(vs[3]), "1.0.0 k=x,z, m=m/e/, a=k:v, d=d/1.x//false/[t],");
  // The highest version comes first, so indexes 2 and 3 are 2.0.0 and 1.0.0, the identical pair.
  EXPECT_EQ(vs[2].keywords.data(), vs[3].keywords.data());
  EXPECT_EQ(vs[2].maintainers.data(), vs[3].maintainers.data());
  EXPECT_EQ(vs[2].annotations.data(), vs[3].annotations.data());
  EXPECT_EQ(vs[2].dependencies.data(), vs[3].dependencies.data());
}

TEST(RepoIndexTest, ReadsJSONLeniently) {
  // JSON is decoded without the strict checks: unknown keys are ignored, repeated keys keep the
  // last value.
  auto index = LoadIndex(
      R"({"apiVersion":"v1","extra":1,"entries":{"a":[{"name":"a","version":"1.0.0","x":[1]},)"
      R"({"name":"a","version":"2.0.0","version":"2.1.0"}]}})",
      "src");
  ASSERT_TRUE(index.has_value()) << index.error().Text();
  // The second entry gives version twice and ends up as 2.1.0. Sorting applies to JSON as well, so
  // it moves ahead of 1.0.0.
  EXPECT_EQ(DumpEntries(*index), "a: 2.1.0 1.0.0");

  // Lenient does not mean that types are converted: a number as version is an error here, whereas
  // in YAML an unquoted number is turned into text.
  auto typed = LoadIndex(R"({"apiVersion":"v1","entries":{"a":[{"name":"a","version":1}]}})", "s");
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().Text(),
            "error unmarshaling JSON: while decoding JSON: json: cannot unmarshal number into Go "
            "struct field ChartVersion.version of type string");
}

TEST(RepoIndexTest, RejectsBrokenIndexes) {
  // The start of a message tells the stage that failed: syntax errors and repeated keys are found
  // while converting YAML to JSON, unknown keys and wrong types while decoding that JSON. Unlike
  // an invalid entry, which is skipped, a wrong type inside a single entry refuses the whole
  // index. Text that holds only a comment gets past the check for an empty file and fails for its
  // lack of an API version.
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", "empty index.yaml file"},
      {"no api version", "entries:\n  a: []\n", "no API version specified"},
      {"only a comment", "# nothing\n", "no API version specified"},
      {"not yaml", "apiVersion: v1\nentries: [\n",
       "error converting YAML to JSON: yaml: line 2: did not find expected node content"},
      {"scalar root", "hello\n",
       "error unmarshaling JSON: while decoding JSON: json: cannot unmarshal string into Go value "
       "of type repo.IndexFile"},
      {"unknown top-level key", "apiVersion: v1\nfoo: 1\n",
       "error unmarshaling JSON: while decoding JSON: json: unknown field \"foo\""},
      {"unknown entry key", "apiVersion: v1\nentries:\n  a:\n  - {name: a, version: 1.0.0, x: 1}\n",
       "error unmarshaling JSON: while decoding JSON: json: unknown field \"x\""},
      {"repeated chart", "apiVersion: v1\nentries:\n  a: []\n  a: []\n",
       "error converting YAML to JSON: yaml: unmarshal errors:\n  line 4: key \"a\" already set in "
       "map"},
      {"repeated entry key", "apiVersion: v1\nentries:\n  a:\n  - name: a\n    name: b\n",
       "error converting YAML to JSON: yaml: unmarshal errors:\n  line 5: key \"name\" already set "
       "in map"},
      {"list for text", "apiVersion: v1\nentries:\n  a:\n  - {name: [a]}\n",
       "error unmarshaling JSON: while decoding JSON: json: cannot unmarshal array into Go struct "
       "field ChartVersion.name of type string"},
      {"text for bool", "apiVersion: v1\nentries:\n  a:\n  - {removed: maybe}\n",
       "error unmarshaling JSON: while decoding JSON: json: cannot unmarshal string into Go struct "
       "field ChartVersion.removed of type bool"},
      {"entries not a map", "apiVersion: v1\nentries: [a]\n",
       "error unmarshaling JSON: while decoding JSON: json: cannot unmarshal array into Go struct "
       "field IndexFile.entries of type map[string]repo.ChartVersions"},
      {"alias", "apiVersion: v1\nentries:\n  a:\n  - &x {name: a, version: 1.0.0}\n  - *x\n",
       "repository index: aliases are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = LoadIndex(c.text, "src");
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().Text(), c.error);
  }
}

TEST(RepoIndexTest, GetPicksLikeHelm) {
  auto index = LoadIndex(R"(apiVersion: v1
entries:
  a:
  - {name: a, version: 1.0.0}
  - {name: a, version: 1.1.0}
  - {name: a, version: 2.0.0-rc.1}
  - {name: a, version: v1.2}
  none:
)",
                         "src");
  ASSERT_TRUE(index.has_value()) << index.error().Text();
  // Without a version the newest stable one wins, so 2.0.0-rc.1 is passed over in favor of v1.2.
  // An exact text match can still reach the prerelease, as can a constraint whose own bound has a
  // prerelease part, like >1.5.0-0. Asking for 1.2.0 finds v1.2 because versions compare by value,
  // not by spelling. An unknown chart and a chart without versions give different errors.
  struct Case {
    const char* name;
    const char* chart;
    const char* version;
    std::string want;  // the version found, or the error
  } cases[] = {
      {"newest stable", "a", "", "v1.2"},
      {"exact text first", "a", "2.0.0-rc.1", "2.0.0-rc.1"},
      {"exact with v", "a", "v1.2", "v1.2"},
      {"constraint", "a", "~1.1", "1.1.0"},
      {"equal by value", "a", "1.2.0", "v1.2"},
      {"caret", "a", "^1", "v1.2"},
      {"prereleases on request", "a", ">1.5.0-0", "2.0.0-rc.1"},
      {"nothing matches", "a", ">3", "no chart version found for a->3"},
      {"unknown chart", "b", "", "no chart name found"},
      {"chart without versions", "none", "", "no chart version found"},
      {"bad constraint", "a", "1.x.y.z", "improper constraint: 1.x.y.z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = index->Get(c.chart, c.version);
    EXPECT_EQ(got ? std::string((*got)->version) : got.error().Text(), c.want);
  }
}

// Expected values are those of Helm's ResolveReferenceURL on Go's net/url.
TEST(RepoIndexTest, ResolvesChartURLsAgainstTheRepository) {
  // The base counts as a directory even without a final slash, so /charts plus foo-1.0.0.tgz stays
  // below /charts. A query on the base replaces that of the reference: ?token=1 wins over ?x=2.
  // With fragments it is the other way round, the base's is dropped and the reference's kept.
  // Surplus ../ parts stop at the root. Existing escapes such as %2F are left alone, while spaces
  // and non-ASCII letters get encoded. A reference with a scheme stands on its own, and a:b.tgz
  // counts as one, with a as the scheme.
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://h/charts", "foo-1.0.0.tgz", "https://h/charts/foo-1.0.0.tgz"},
      {"https://h/charts/", "foo-1.0.0.tgz", "https://h/charts/foo-1.0.0.tgz"},
      {"https://h/charts//", "sub/foo.tgz", "https://h/charts//sub/foo.tgz"},
      {"https://h/charts", "/x.tgz", "https://h/x.tgz"},
      {"https://h/charts", "../x.tgz", "https://h/x.tgz"},
      {"https://h", "index.yaml", "https://h/index.yaml"},
      {"https://h:8443/a?token=1", "b.tgz?x=2", "https://h:8443/a/b.tgz?token=1"},
      {"https://h/a", "https://other/b.tgz", "https://other/b.tgz"},
      {"https://h/a", "oci://reg/b", "oci://reg/b"},
      {"https://h/a%20b/c", "d e.tgz", "https://h/a%20b/c/d%20e.tgz"},
      {"https://h/a%2Fb", "c.tgz", "https://h/a%2Fb/c.tgz"},
      {"https://user:p%40ss@h/repo", "charts/x.tgz", "https://user:p%40ss@h/repo/charts/x.tgz"},
      {"https://h/repo#frag", "x.tgz", "https://h/repo/x.tgz"},
      {"https://h/repo", "x.tgz#part", "https://h/repo/x.tgz#part"},
      {"https://h/repo", "./a/../b/./c.tgz", "https://h/repo/b/c.tgz"},
      {"https://h/repo", "../../../../x.tgz", "https://h/x.tgz"},
      {"https://h/repo", "", "https://h/repo/"},
      {"https://h/repo?a=1", "?b=2", "https://h/repo/?a=1"},
      {"https://h/ü/", "ñ.tgz", "https://h/%C3%BC/%C3%B1.tgz"},
      {"file:///tmp/charts", "x.tgz", "file:///tmp/charts/x.tgz"},
      {"https://h/repo", "//other/x.tgz", "https://other/x.tgz"},
      {"https://h/repo", "a:b.tgz", "a:b.tgz"},
      {"http://[::1]:8080/r", "x.tgz", "http://[::1]:8080/r/x.tgz"},
      {"https://h/repo/..", "x.tgz", "https://h/x.tgz"},
      {"https://h/a;b=c", "d.tgz", "https://h/a;b=c/d.tgz"},
      {"https://h/a", "b/c.tgz?", "https://h/a/b/c.tgz?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    auto got = ResolveReferenceURL(c.base, c.ref);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }

  // For these rows want is the error text. The message names whichever side failed to parse, first
  // as given and then quoted, so the tab in the last row appears once raw and once as an escape.
  // The tab alone is at fault there, since a plain space is accepted and encoded.
  const Case rejected[] = {
      {"https://h/repo", "x%zz.tgz",
       R"(failed to parse x%zz.tgz as URL: parse "x%zz.tgz": invalid URL escape "%zz")"},
      {":bad", "x.tgz", R"(failed to parse :bad as URL: parse ":bad": missing protocol scheme)"},
      {"https://h:port/", "x.tgz",
       R"(failed to parse https://h:port/ as URL: parse "https://h:port/": invalid port ":port" after host)"},
      {"https://h/repo", "x y\t.tgz",
       "failed to parse x y\t.tgz as URL: parse \"x y\\t.tgz\": net/url: invalid control "
       "character in URL"},
  };
  for (const Case& c : rejected) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    auto got = ResolveReferenceURL(c.base, c.ref);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace zarn::helm
