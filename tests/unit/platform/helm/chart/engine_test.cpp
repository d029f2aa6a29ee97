// The engine and `helm template`'s output against Helm 3.16.1's own answers for the fixture
// charts in tests/fixtures/helm/engine (goldens made by its regen.sh). The charts are read by the
// loader and their values coalesced as Helm does before rendering.

#include "platform/helm/chart/engine.h"

#include <gtest/gtest.h>

#include "platform/helm/chart/chart_loader.h"
#include "platform/helm/chart/files.h"
#include "platform/helm/chart/manifests.h"
#include "platform/helm/chart/values.h"
#include "support/source.h"

namespace zarn::helm {
namespace {

using value::Value;

// A chart that can't be loaded is recorded as a test failure and replaced by an empty one, so
// callers can dereference the returned pointer without a check of their own.
std::shared_ptr<Chart> LoadFixtureChart(const std::string& name) {
  auto chart = Load(testing::SourcePath("tests/fixtures/helm/engine/" + name));
  EXPECT_TRUE(chart.has_value()) << chart.error().Text();
  return chart ? *chart : std::make_shared<Chart>();
}

// The chart's defaults with each sub-chart's under its name, as a render without user values sees
// them.
Value FixtureValues(const Chart& c) {
  // As in the loader helper, a failed merge is recorded and then replaced, here by an empty map,
  // so the caller still gets a usable values table.
  auto v = CoalesceValues(c, Value());
  EXPECT_TRUE(v.has_value()) << v.error().Text();
  return v ? *v : Value::NewMap();
}

// What a case adds to a bare `helm template CHART`. The two version fields change the capabilities
// before rendering, while the options come into play only afterwards, when TemplateOutput builds
// the text. A default-built Flags, written {} in the cases, is the run without flags.
struct Flags {
  TemplateOptions options;
  std::string kube_version;
  std::vector<std::string> api_versions;
};

// What `helm template CHART` prints: stdout, or "Error: ...\n" as on stderr.
std::string HelmTemplate(const std::string& chart_name, const Flags& flags) {
  auto chart = LoadFixtureChart(chart_name);
  // Overrides have to be in place before the render, because templates read .Capabilities while
  // they execute.
  auto caps = WithOverrides(DefaultCapabilities(), flags.kube_version, flags.api_versions);
  EXPECT_TRUE(caps.has_value());
  // "release-name" and "default" are the release name and namespace that `helm template` falls
  // back to when the command line gives none.
  RenderValues values{FixtureValues(*chart), RenderRelease{"release-name", "default"}, *caps};
  auto rendered = Render(*chart, values);
  // A render failure gets kDebugHint after its message, a TemplateOutput failure below does not.
  // The result is compared with Helm's text as a whole, so the two forms have to stay apart.
  if (!rendered) return "Error: " + rendered.error().Text() + std::string(kDebugHint) + "\n";
  auto out = TemplateOutput(*chart, *rendered, flags.options);
  if (!out) return "Error: " + out.error().Text() + "\n";
  return *out;
}

TEST(HelmTemplateTest, MatchesHelmForFixtureCharts) {
  struct Case {
    // The name selects the golden and labels a failure, while the chart selects the fixture
    // folder. They are separate because the "parent" chart is run several times with different
    // flags.
    std::string name;
    std::string chart;
    Flags flags;
  };
  Flags crds, skip_tests, no_hooks, show_only, show_missing, kube;
  crds.options.include_crds = true;
  skip_tests.options.skip_tests = true;
  no_hooks.options.disable_hooks = true;
  // The paths are relative to the chart, without the "parent/" that starts the keys of Render's
  // result. The second entry is a glob that reaches into the sub-charts.
  show_only.options.show_only = {"templates/configmap.yaml", "charts/*/templates/*.yaml"};
  // No template of "parent" has this path, so the case covers a filter that selects nothing.
  show_missing.options.show_only = {"templates/none.yaml"};
  kube.kube_version = "1.29.4-eks";
  kube.api_versions = {"example.com/v1"};
  kube.options.show_only = {"templates/configmap.yaml"};
  const std::vector<Case> cases = {
      {"parent", "parent", {}},
      {"parent-crds", "parent", crds},
      {"parent-skip-tests", "parent", skip_tests},
      {"parent-no-hooks", "parent", no_hooks},
      {"parent-show-only", "parent", show_only},
      {"parent-show-missing", "parent", show_missing},
      {"parent-kube", "parent", kube},
      {"required", "required", {}},
      {"parse-error", "parse-error", {}},
      {"nil-field", "nil-field", {}},
      {"bad-weight", "bad-weight", {}},
      {"fail-in-include", "fail-in-include", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string golden = "tests/fixtures/helm/engine/golden/" + c.name;
    std::string want = testing::ReadSourceFile(golden + ".out");
    // An empty .out text means that Helm's answer was its error, so the .err text is expected
    // instead. HelmTemplate returns both kinds as one string, which lets a single comparison serve
    // successes and failures.
    if (want.empty()) want = testing::ReadSourceFile(golden + ".err");
    EXPECT_EQ(HelmTemplate(c.chart, c.flags), want);
  }
}

TEST(EngineTest, RendersEveryNonPartialFileKeyedByPath) {
  auto chart = LoadFixtureChart("parent");
  // The release is named "r" and the chart "parent": the expected keys begin with "parent/", which
  // shows that the prefix comes from the chart and not from the release.
  RenderValues values{FixtureValues(*chart), RenderRelease{"r", "ns"}, DefaultCapabilities()};
  auto rendered = Render(*chart, values);
  ASSERT_TRUE(rendered.has_value()) << rendered.error().Text();
  std::vector<std::string> keys;
  // Keys are collected in the result's own iteration order, and the expected list is in byte
  // order, so "NOTES.txt" comes before "configmap.yaml" (upper case sorts first). The comparison
  // pins the order as well as the set of files.
  for (const auto& [k, _] : *rendered) keys.push_back(k);
  // NOTES.txt and blank files are rendered; partials and the library chart's cm.yaml are not.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "parent/charts/sub/templates/service.yaml", "parent/templates/NOTES.txt",
                      "parent/templates/configmap.yaml", "parent/templates/empty.yaml",
                      "parent/templates/hooks.yaml", "parent/templates/kinds.yaml"}));
  EXPECT_EQ(rendered->at("parent/templates/NOTES.txt"), "Thanks for installing parent.\n");
}

TEST(EngineTest, UpgradeReleaseAndStrictMode) {
  Chart c;
  c.metadata.name = "c";
  c.templates = {{"templates/a.txt",
                  "{{ .Release.Revision }} {{ .Release.IsUpgrade }} "
                  "{{ .Release.IsInstall }} {{ .Values.missing }}"}};
  // After the revision 3 come the install flag (false) and the upgrade flag (true). The template
  // prints them the other way round, so swapped fields would show up as "3 false true ".
  RenderValues values{Value::NewMap(), RenderRelease{"r", "ns", 3, false, true},
                      DefaultCapabilities()};
  auto lenient = Render(c, values);
  ASSERT_TRUE(lenient.has_value());
  // Without strict mode a missing key prints as nothing at all, not as Go's "<no value>"; the
  // trailing space is the one in front of the last action.
  EXPECT_EQ(lenient->at("c/templates/a.txt"), "3 true false ");

  // The same chart and values are rendered again, so the option alone turns the missing key from
  // empty text into an error.
  EngineOptions strict;
  strict.strict = true;
  auto failed = Render(c, values, strict);
  ASSERT_FALSE(failed.has_value());
  // Column 84 is a byte offset counted from 0: the three actions before take 23, 24 and 24 bytes,
  // each followed by a space, which makes 74; "{{ " adds 3 and ".Values" 7, and ".missing" starts
  // at 84.
  EXPECT_EQ(failed.error().Text(),
            // The column is the chain's second field, where Go's parser places the node.
            "template: c/templates/a.txt:1:84: executing \"c/templates/a.txt\" at "
            "<.Values.missing>: map has no entry for key \"missing\"");
}

TEST(EngineTest, FilesLinesOfAnEmptyFileFailsAsGoPanics) {
  Chart c;
  c.metadata.name = "c";
  // The content has length 0, so the index of its last byte would be 0 - 1 = -1, the number in the
  // expected message. The failure has to come back as an error result that the caller can inspect.
  c.files = {{"empty.txt", ""}};
  c.templates = {{"templates/a.yaml", "{{ .Files.Lines \"empty.txt\" }}"}};
  auto r = Render(c, RenderValues{Value::NewMap(), {}, DefaultCapabilities()});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("error calling Lines: runtime error: index out of range [-1]"),
            std::string::npos)
      << r.error().Text();
}

TEST(FilesTest, GlobMatching) {
  struct Case {
    const char* pattern;
    const char* name;
    // Three outcomes: true or false for a usable pattern, nullopt for a malformed one such as an
    // unclosed bracket or brace.
    std::optional<bool> want;
  };
  // A single "*" stops at "/" and "**" crosses it, so "*.conf" misses "config/x.conf" while
  // "**.conf" finds it. In the C++ literal "a\\*" the pattern is a\*, whose star is an ordinary
  // character.
  const std::vector<Case> cases = {
      {"files/*", "files/a.txt", true},
      {"files/*", "files/sub/a.txt", false},
      {"files/**", "files/sub/a.txt", true},
      {"**.conf", "config/x.conf", true},
      {"*.conf", "config/x.conf", false},
      {"files/?.txt", "files/a.txt", true},
      {"files/?.txt", "files/ab.txt", false},
      {"[ab]*", "b.txt", true},
      {"[!ab]*", "b.txt", false},
      {"[a-c].txt", "c.txt", true},
      {"{files,config}/*", "config/x.conf", true},
      {"{files,config}/*", "other/x.conf", false},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"[ab", "a", std::nullopt},
      {"{a,b", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.name);
    // Whole optionals are compared, so a malformed pattern reported as a plain mismatch would fail
    // the test.
    EXPECT_EQ(FilesGlobMatch(c.pattern, c.name), c.want);
  }
}

TEST(CapabilitiesTest, ReleaseDefaultsAndOverrides) {
  Capabilities caps = DefaultCapabilities();
  EXPECT_EQ(caps.kube_version.version, "v1.31.0");
  EXPECT_EQ(caps.kube_version.major, "1");
  EXPECT_EQ(caps.kube_version.minor, "31");
  EXPECT_EQ(caps.helm_version.version, "v3.16.1");
  EXPECT_EQ(caps.helm_version.git_commit, "5a5449dc42be07001fd5771d56429132984ab3ab");
  EXPECT_EQ(caps.helm_version.git_tree_state, "clean");
  EXPECT_EQ(caps.helm_version.go_version, "go1.22.7");
  // The size matters to APIVersionsIsAListWithHas below too: with 55 defaults an added version
  // lands at index 55.
  ASSERT_EQ(caps.api_versions.size(), 55u);
  EXPECT_TRUE(caps.HasAPIVersion("apps/v1"));
  // The default set holds the group and version but no entry for this kind, and a matching
  // beginning is not enough.
  EXPECT_FALSE(caps.HasAPIVersion("apps/v1/Deployment"));

  // The suffixes stay in the full version, while the minor field is the bare number 29.
  auto eks = ParseKubeVersion("v1.29.4-eks+build");
  ASSERT_TRUE(eks.has_value());
  EXPECT_EQ(eks->version, "v1.29.4-eks+build");
  EXPECT_EQ(eks->minor, "29");
  // A missing patch number is filled in as 0 and the leading "v" is added, so "1.30" becomes
  // "v1.30.0".
  auto short_form = ParseKubeVersion("1.30");
  ASSERT_TRUE(short_form.has_value());
  EXPECT_EQ(short_form->version, "v1.30.0");

  auto bad = WithOverrides(caps, "one.two", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid kube version 'one.two': Invalid Semantic Version");

  Chart c;
  c.metadata.name = "c";
  // HelmVersion is printed in two ways: directly, as Go prints a struct, with bare field values in
  // braces, and through toJson, with snake_case keys in alphabetical order.
  c.templates = {{"templates/a.txt",
                  "{{ .Capabilities.HelmVersion }}|{{ .Capabilities.KubeVersion.String }}|"
                  "{{ .Capabilities.HelmVersion | toJson }}"}};
  auto r = Render(c, RenderValues{Value::NewMap(), {}, caps});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->at("c/templates/a.txt"),
            "{v3.16.1 5a5449dc42be07001fd5771d56429132984ab3ab clean go1.22.7}|v1.31.0|"
            "{\"git_commit\":\"5a5449dc42be07001fd5771d56429132984ab3ab\",\"git_tree_state\":"
            "\"clean\",\"go_version\":\"go1.22.7\",\"version\":\"v3.16.1\"}");
}

// APIVersions is a named []string with a Has method: list built-ins see a slice, a slice of it
// keeps the type and Has looks at the sliced items only.
TEST(CapabilitiesTest, APIVersionsIsAListWithHas) {
  // The extra version is appended to the 55 defaults, which gives the length 56 and the last index
  // 55 that the first case expects.
  Capabilities caps = *WithOverrides(DefaultCapabilities(), "", {"example.com/v1"});
  // In the slice case, bounds 1 and 3 keep items 1 and 2. "v1" is item 0, so Has finds it in the
  // slice from 0 to 1 but not in this one.
  struct Case {
    const char* text;
    const char* want;  // output, or a part of the error
    bool ok;
  } cases[] = {
      {"{{ len .Capabilities.APIVersions }} {{ index .Capabilities.APIVersions 55 }}",
       "56 example.com/v1", true},
      {"{{ .Capabilities.APIVersions.Has \"example.com/v1\" }} "
       "{{ .Capabilities.APIVersions.Has \"example.com\" }}",
       "true false", true},
      {"{{ range $i, $v := .Capabilities.APIVersions }}{{ if lt $i 2 }}{{ $i }}={{ $v }} "
       "{{ end }}{{ end }}",
       "0=v1 1=admissionregistration.k8s.io/v1 ", true},
      {"{{ $s := slice .Capabilities.APIVersions 1 3 }}{{ $s }} {{ printf \"%T\" $s }} "
       "{{ $s.Has \"v1\" }} {{ (slice .Capabilities.APIVersions 0 1).Has \"v1\" }}",
       "[admissionregistration.k8s.io/v1 admissionregistration.k8s.io/v1alpha1] "
       "chartutil.VersionSet false true",
       true},
      {"{{ .Capabilities.APIVersions.Nope }}",
       "can't evaluate field Nope in type chartutil.VersionSet", false},
      {"{{ .Capabilities.APIVersions.Has 1 }}", "expected string; found 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Chart chart;
    chart.metadata.name = "c";
    chart.templates = {{"templates/a.txt", c.text}};
    auto r = Render(chart, RenderValues{Value::NewMap(), {}, caps});
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->at("c/templates/a.txt"), c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      // Only a part is looked for, because the full message also carries the template position,
      // which differs from case to case.
      EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace zarn::helm
