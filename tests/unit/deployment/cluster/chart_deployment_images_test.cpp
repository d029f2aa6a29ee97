/*
 * Tests how container images are collected from charts, from whole packages down to single names.
 * WebChart packs files into a tgz and loads it, and RenderChartImages or RenderChartImagesWithNil
 * renders the result. ImagesOfRenderedChart gets hand-built manifests, so it can be fed shapes
 * directly; normalizeImageName and addImage are called on plain strings. Lists are compared as one
 * joined string, so order and repetition count as much as content. The renderers take raw
 * pointers, so the owning unique_ptr has to stay alive until the results are checked.
 */
#include "deployment/cluster/chart_deployment_images.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deployment/chart/sourced_chart_deployment_local.h"
#include "support/fixture.h"
#include "support/source.h"

namespace zarn::deployment {
namespace {

using testing::ArchiveEntry;
using testing::TempDir;

// A local chart "web" 1.0.0 with the given files below its folder.
std::unique_ptr<SourcedHelmChartDeploymentLocal> WebChart(std::vector<ArchiveEntry> files) {
  TempDir dir;
  // A case that brings its own Chart.yaml, for dependencies or a kubeVersion, keeps it; otherwise
  // a minimal one goes in front. Without the check the archive would hold that name twice. The
  // comparison is on the bare name, so it has to run before the folder prefix is added.
  if (std::none_of(files.begin(), files.end(), [](auto& f) { return f.name == "Chart.yaml"; })) {
    files.insert(files.begin(), {"Chart.yaml", "apiVersion: v2\nname: web\nversion: 1.0.0\n"});
  }
  // A packaged chart keeps its files below one folder: templates/d.yaml becomes
  // web/templates/d.yaml. The vector was taken by value, so the caller's case table keeps the
  // short names.
  for (auto& f : files) f.name = "web/" + f.name;
  testing::WriteTgz(dir / "web.tgz", files);
  std::istringstream in(testing::ReadFile(dir / "web.tgz"));
  auto chart = NewChartDeploymentLocal(in);
  // The streamed error is evaluated only when the check fails, so error() is not asked of a chart
  // that loaded.
  EXPECT_TRUE(chart.has_value()) << chart.error().Text();
  // EXPECT_TRUE does not leave the function, so a failed load reaches the caller as null.
  return chart ? std::move(*chart) : nullptr;
}

// Puts pod_spec behind "spec: " on the same line, so it has to be a one-line flow mapping. With
// {containers: [{image: nginx}]} the image ends up at spec.template.spec.containers[0].image. The
// text is still a Helm template, which lets a case pass {{ .Values.image }} inside quotes.
std::string Workload(const std::string& kind, const std::string& name,
                     const std::string& pod_spec) {
  return "apiVersion: apps/v1\nkind: " + kind + "\nmetadata: {name: " + name +
         "}\nspec:\n  template:\n    spec: " + pod_spec + "\n";
}

// The helm.sh/hook annotation is what makes Helm treat the document as a hook and not as an
// ordinary manifest. The event also forms the name, so pre-install gives h-pre-install. The body
// is appended at the top level and has to bring its own spec key and indentation.
std::string Hook(const std::string& kind, const std::string& event, const std::string& body) {
  return "apiVersion: v1\nkind: " + kind + "\nmetadata:\n  name: h-" + event +
         "\n  annotations: {\"helm.sh/hook\": " + event + "}\n" + body;
}

// The separator goes in front of an item once something is there: {a, b} gives "a b". An empty
// list gives "", which is what cases without images expect.
std::string Join(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Renders one chart per case and checks both lists. In the sub-chart case sub is switched off by
// sub.enabled in the parent's values, so its image is missing, while other:5 comes from the
// values.yaml of the enabled sub-chart and stands before the parent's app:2.
TEST(ChartImagesTest, FindsTheImagesOfTheRenderedChart) {
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> files;
    // Expected names in the order they are collected. Inside a pod that is containers, ephemeral
    // containers, init containers, whatever the YAML order: the StatefulSet writes init first and
    // still gives nginx, debug, init. The DaemonSet's nginx:latest normalises to a name already
    // listed and adds nothing.
    std::string images;
    // Needs both a Pod and a test event: the Pod hooked on test gives tester:1 here, while the Job
    // hooked on test-success is listed with the ordinary images.
    std::string test_images;
  } cases[] = {
      {"a deployment's pod template, normalised",
       {{"templates/d.yaml",
         Workload("Deployment", "d", "{containers: [{image: nginx}, {image: busybox:1.31}]}")}},
       "docker.io/library/nginx:latest docker.io/library/busybox:1.31",
       ""},
      {"the three container lists in order, duplicates once",
       {{"templates/d.yaml",
         Workload("StatefulSet", "s",
                  "{initContainers: [{image: init}], ephemeralContainers: [{image: debug}], "
                  "containers: [{image: nginx}]}")},
        {"templates/e.yaml", Workload("DaemonSet", "e", "{containers: [{image: nginx:latest}]}")}},
       "docker.io/library/nginx:latest docker.io/library/debug:latest "
       "docker.io/library/init:latest",
       ""},
      {"a bare Pod and a CronJob contribute nothing",
       {{"templates/p.yaml",
         "apiVersion: v1\nkind: Pod\nmetadata: {name: p}\n"
         "spec: {containers: [{image: pod}]}\n"},
        {"templates/c.yaml",
         "apiVersion: batch/v1\nkind: CronJob\nmetadata: {name: c}\nspec:\n  jobTemplate:\n"
         "    spec:\n      template:\n        spec: {containers: [{image: cron}]}\n"}},
       "",
       ""},
      {"test Pods go to the test images, a test Job and other hooks to the images",
       {{"templates/t.yaml", Hook("Pod", "test", "spec: {containers: [{image: tester:1}]}\n")},
        {"templates/j.yaml", Hook("Job", "test-success",
                                  "spec:\n  template:\n    spec: {containers: [{image: job}]}\n")},
        {"templates/m.yaml", Hook("Job", "pre-install",
                                  "spec:\n  template:\n    spec: {containers: [{image: "
                                  "\"registry.example:5000/tools/migrate:3\"}]}\n")}},
       "docker.io/library/job:latest registry.example:5000/tools/migrate:3",
       "docker.io/library/tester:1"},
      {"List items, Lists inside Lists",
       {{"templates/l.yaml",
         "apiVersion: v1\nkind: List\nitems:\n"
         "- {kind: Deployment, spec: {template: {spec: {containers: [{image: a}]}}}}\n"
         "- {kind: List, items: [{kind: Job, spec: {template: {spec: "
         "{containers: [{image: b}]}}}}]}\n"}},
       "docker.io/library/a:latest docker.io/library/b:latest",
       ""},
      {"an empty image is skipped, an invalid one listed as written",
       {{"templates/d.yaml",
         Workload("Deployment", "d",
                  "{containers: [{image: \"\"}, {name: x}, {image: Upper/Case}]}")}},
       "Upper/Case",
       ""},
      {"default values and enabled sub-charts are rendered",
       {{"values.yaml", "image: app:2\nsub: {enabled: false}\nother: {enabled: true}\n"},
        {"Chart.yaml",
         "apiVersion: v2\nname: web\nversion: 1.0.0\ndependencies:\n"
         "- {name: sub, version: 1.x, condition: sub.enabled}\n"
         "- {name: other, version: 1.x, condition: other.enabled}\n"},
        {"templates/d.yaml",
         Workload("Deployment", "d", "{containers: [{image: \"{{ .Values.image }}\"}]}")},
        {"charts/sub/Chart.yaml", "apiVersion: v2\nname: sub\nversion: 1.0.0\n"},
        {"charts/sub/templates/d.yaml",
         Workload("Deployment", "s", "{containers: [{image: sub}]}")},
        {"charts/other/Chart.yaml", "apiVersion: v2\nname: other\nversion: 1.0.0\n"},
        {"charts/other/values.yaml", "image: other:5\n"},
        {"charts/other/templates/d.yaml",
         Workload("Deployment", "o", "{containers: [{image: \"{{ .Values.image }}\"}]}")}},
       "docker.io/library/other:5 docker.io/library/app:2",
       ""},
      {"a chart without workloads",
       {{"templates/cm.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}\n"},
        {"templates/NOTES.txt", "Thanks: for installing."}},
       "",
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chart = WebChart(c.files);
    ASSERT_NE(chart, nullptr);
    SourcedChartDeployment* list[] = {chart.get()};
    auto found = RenderChartImages(list);
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    // A chart without workloads still gets its entry, with two empty lists. The size is asserted
    // because the next lines index the first element.
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(Join((*found)[0].images), c.images);
    EXPECT_EQ(Join((*found)[0].test_images), c.test_images);
    // The entry names its chart, which callers need once null slots are dropped and positions no
    // longer match the input.
    EXPECT_EQ((*found)[0].chart_deployment, chart->Deployment());
  }
}

// The two entry points differ in what they do with null slots. For {null, chart, null} the WithNil
// form returns three results with just the middle one filled, so positions match the input; the
// plain form returns one.
TEST(ChartImagesTest, EmptySlotsAndJSON) {
  auto chart = WebChart({{"templates/cm.yaml", "kind: ConfigMap\nmetadata: {name: c}\n"}});
  SourcedChartDeployment* list[] = {nullptr, chart.get(), nullptr};
  auto with_nil = RenderChartImagesWithNil(list);
  ASSERT_TRUE(with_nil.has_value()) << with_nil.error().Text();
  ASSERT_EQ(with_nil->size(), 3u);
  EXPECT_FALSE((*with_nil)[0].has_value());
  ASSERT_TRUE((*with_nil)[1].has_value());
  EXPECT_FALSE((*with_nil)[2].has_value());
  // The first dereference opens the result, the second the optional in the slot. Comparing the
  // whole text pins key order and shows that empty lists are written as []. The apiVersion is
  // empty although Chart.yaml says v2, so the chart's own apiVersion is not what is written there.
  EXPECT_EQ(ToJSON(*(*with_nil)[1]),
            R"({"chartDeployment":{"apiVersion":"","chartName":"web","chartVersion":"1.0.0",)"
            R"("chartVersionDisplay":"1.0.0","chartRepoUrl":"","requires":[],"provides":[],)"
            R"("deployOptions":{}},"images":[],"testImages":[]})");
  auto without = RenderChartImages(list);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->size(), 1u);
}

TEST(ChartImagesTest, RenderFailuresEndTheCall) {
  struct Case {
    std::string name;
    std::string template_text;
    // Compared with starts_with, so whatever follows, such as the details of a schema violation,
    // is left open.
    std::string text_prefix;
    // Defaulted so that cases needing just a template can omit it. The last case supplies a
    // Chart.yaml here, which keeps WebChart from adding its own.
    std::vector<ArchiveEntry> more_files = {};
  } cases[] = {
      {"a failing template", "{{ fail \"boom\" }}",
       "failed the dry-run of installing a chart (web/1.0.0): execution error at "
       "(web/templates/x.yaml:1:3): boom"},
      {"a pod template that is a text",
       "kind: Deployment\nmetadata: {name: d}\nspec: {template: text}\n",
       "failed to parse the manifest YAML for a chart (web:1.0.0): yaml: unmarshal errors:\n"
       "  cannot unmarshal !!str into containerImagesTemplateT"},
      // As in Helm, the values are checked before the chart's kubeVersion.
      {"values against the schema, then kubeVersion",
       "kind: ConfigMap\n",
       "failed the dry-run of installing a chart (web/1.0.0): values don't meet the "
       "specifications of the schema(s)",
       {{"Chart.yaml", "apiVersion: v2\nname: web\nversion: 1.0.0\nkubeVersion: <1.0.0\n"},
        {"values.schema.json", R"({"type": "object", "required": ["name"]})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto good = WebChart({{"templates/cm.yaml", "kind: ConfigMap\nmetadata: {name: c}\n"}});
    std::vector<ArchiveEntry> bad_files = c.more_files;
    bad_files.push_back({"templates/x.yaml", c.template_text});
    auto bad = WebChart(bad_files);
    // The good chart comes first, so its images are already obtainable when the second chart
    // fails, and the error still replaces them.
    SourcedChartDeployment* list[] = {good.get(), bad.get()};
    auto found = RenderChartImagesWithNil(list);
    ASSERT_FALSE(found.has_value());
    EXPECT_TRUE(found.error().Text().starts_with(c.text_prefix)) << found.error().Text();
  }
}

// Documents that rendering lets through but that do not have the shape the images are read from.
TEST(ChartImagesTest, ShapeErrorsOfRenderedDocuments) {
  // The error texts take the chart's name and version from this, as the documents below carry only
  // the names x and t.
  helm::Metadata id{.name = "web", .version = "1.0.0"};
  auto manifest = [](std::string content) {
    return helm::SortedManifests{.manifests = {{.name = "x", .content = std::move(content)}}};
  };
  // Kind and events are set as fields next to the YAML because no rendering step runs here to
  // derive them from the text.
  auto test_hook = [](std::string content) {
    return helm::SortedManifests{
        .hooks = {
            {.name = "t", .kind = "Pod", .manifest = std::move(content), .events = {"test"}}}};
  };
  // Each text names the YAML tag that was found and the type that was wanted, and its first words
  // tell which reading step failed. "items: 5" passes the kind step and fails as a list; "items:
  // [plain]" is a list, but its item then goes through the kind step itself and fails there.
  struct Case {
    std::string name;
    helm::SortedManifests rendered;
    std::string text;
  } cases[] = {
      {"kind is a mapping", manifest("kind: {a: 1}"),
       "failed to parse the manifest-kind YAML for a chart (web/1.0.0): yaml: unmarshal errors:\n"
       "  cannot unmarshal !!map into string"},
      {"a document that is a text", manifest("just text"),
       "failed to parse the manifest-kind YAML for a chart (web/1.0.0): yaml: unmarshal errors:\n"
       "  cannot unmarshal !!str into manifestKind"},
      {"List items that are no list", manifest("kind: List\nitems: 5"),
       "failed to parse the list manifest YAML for a chart (web/1.0.0): yaml: unmarshal errors:\n"
       "  cannot unmarshal !!int into []interface {}"},
      {"a List item that is no document", manifest("kind: List\nitems: [plain]"),
       "failed to parse the manifest-kind YAML for a chart (web/1.0.0): yaml: unmarshal errors:\n"
       "  cannot unmarshal !!str into manifestKind"},
      {"containers that are a mapping",
       manifest("kind: Job\nspec: {template: {spec: {containers: {image: a}}}}"),
       "failed to parse the manifest YAML for a chart (web:1.0.0): yaml: unmarshal errors:\n"
       "  cannot unmarshal !!map into []containerImage"},
      {"an image that is a list",
       manifest("kind: Job\nspec: {template: {spec: {containers: [{image: [a]}]}}}"),
       "failed to parse the manifest YAML for a chart (web:1.0.0): yaml: unmarshal errors:\n"
       "  cannot unmarshal !!seq into string"},
      // Read as a workload first (no template there), then as a Pod.
      {"a test Pod whose containers are a mapping", test_hook("kind: Pod\nspec: {containers: {}}"),
       "failed to parse the manifest YAML for a test of a chart (web:1.0.0): yaml: unmarshal "
       "errors:\n  cannot unmarshal !!map into []containerImage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = ImagesOfRenderedChart({}, c.rendered, id);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().Text(), c.text);
  }
}

// The part before the first slash is a registry if it has a dot or a colon or is localhost;
// otherwise docker.io is put in front, with library/ for a name without a slash. In
// registry.example:5000/app:2 the first colon is thus a port and the second starts the tag. A
// missing tag becomes latest unless there is a digest, which for sha256 needs 64 hex digits.
TEST(ChartImagesTest, NormalizeImageName) {
  struct Case {
    std::string image, want;
  } cases[] = {
      {"nginx", "docker.io/library/nginx:latest"},
      {"busybox:1.31", "docker.io/library/busybox:1.31"},
      {"index.docker.io/team/app", "docker.io/team/app:latest"},
      {"localhost/app", "localhost/app:latest"},
      {"registry.example:5000/app:2", "registry.example:5000/app:2"},
      {"team/app@sha256:" + std::string(64, 'a'),
       "docker.io/team/app@sha256:" + std::string(64, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    auto got = normalizeImageName(c.image);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  auto bad = normalizeImageName("Upper/Case");
  ASSERT_FALSE(bad.has_value());
  // The user message stays general; the offending name and the cause appear only in Text().
  EXPECT_EQ(GetMessages(bad.error()), std::vector<std::string>{"failed to normalize an image"});
  EXPECT_EQ(bad.error().Text(),
            "failed to normalize an image (Upper/Case): invalid reference format: repository name "
            "must be lowercase");

  // Five calls leave three entries. The empty name is skipped, the full nginx name equals the
  // normalised first one, and Upper/Case is kept as written because it cannot be normalised.
  // Another tag makes another image, so nginx:1 is added.
  chartImages set;
  for (const char* image :
       {"nginx", "", "docker.io/library/nginx:latest", "Upper/Case", "nginx:1"}) {
    set.addImage(image);
  }
  EXPECT_EQ(Join(set.images),
            "docker.io/library/nginx:latest Upper/Case docker.io/library/nginx:1");
}

}  // namespace
}  // namespace zarn::deployment
