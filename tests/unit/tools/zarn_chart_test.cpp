/*
 * Tests the `metadata` and `images` commands of zarn-chart, on charts the tests write as archives
 * and as folders. Commands run either in-process through ChartMain or as the built program; both
 * ways return the same RunResult, so the checks look alike. Failures are checked for exit status,
 * an exact message and, in the table, an empty standard output. One further test reads the
 * program's dynamic section to keep slow-loading libraries out of it.
 */
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/process.h"
#include "support/source.h"
#include "tools/chart_command.h"

namespace zarn::tools {
namespace {

using testing::TempDir;
using testing::WriteFile;
using testing::WriteTgz;

// Helm's loader turns line breaks of a description into blanks, so a metadata block that a
// chart carries through it is written as flow YAML on one line.
const std::string kShopChart = R"(apiVersion: v2
name: shop
version: 2.1.0+build.9
description: '{"deployment.zarn.io/metadata": {"apiVersion": "v1", "requires": [{"name": "db", "version": ">=1.2"}], "provides": [{"name": "shop", "version": "2.1.0"}], "nameType": "NAME", "deployOptions": {"order": "0x20", "wait": yes}, "deploymentControl": [{"name": "zarn-system-needs-reboot"}]}}'
)";
const std::string kShopJSON =
    R"({"apiVersion":"v1","chartName":"shop","chartVersion":"2.1.0+build.9",)"
    R"("chartVersionDisplay":"2.1.0","chartRepoUrl":"","requires":[{"name":"db","version":"\u003e=1.2"}],)"
    R"("provides":[{"name":"shop","version":"2.1.0"}],"nameType":"NAME",)"
    R"("deployOptions":{"order":32,"wait":true},)"
    R"("deploymentControl":[{"name":"zarn-system-needs-reboot"}]})"
    "\n";

// The status starts at -1, which no test expects, so a run that never took place cannot look like
// a success.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Faster than starting the program and independent of the built binary, but it does not cover the
// program's own main function.
RunResult RunInProcess(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  RunResult r;
  r.status = ChartMain(args, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Runs the built zarn-chart program.
RunResult RunBinary(const std::vector<std::string>& args) {
  RunResult r;
  std::string program = testing::BinaryPath("bin/zarn-chart");
  // Without this check a forgotten build would show up as a failed start; the message says what to
  // do instead. The function goes on to return the default result, so the caller's checks fail
  // too.
  if (!std::filesystem::exists(program)) {
    ADD_FAILURE() << program << " is missing: build the zarn-chart target first";
    return r;
  }
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ProcessResult p = testing::RunProcess(argv);
  EXPECT_TRUE(p.started) << p.error;
  EXPECT_FALSE(p.timed_out);
  r.status = p.exit_status;
  r.out = p.out;
  r.err = p.err;
  return r;
}

// The tool starts once per render, so what it loads at start is part of every render's time:
// the HTTP client's library (and the dozens it brings), or the shared C++ runtime that a shared
// fmt pulls in, made start-up several times slower than a small chart's whole render.
TEST(ZarnChartTest, LoadsNoNetworkOrCxxRuntimeLibrary) {
  testing::ProcessResult p =
      testing::RunProcess({"readelf", "-d", testing::BinaryPath("bin/zarn-chart")});
  ASSERT_EQ(p.exit_status, 0) << p.err;
  // The loop below proves something only if the output really lists needed libraries. Empty
  // output, or a program without such entries, would pass it without having been checked.
  ASSERT_NE(p.out.find("(NEEDED)"), std::string::npos) << p.out;
  // The names carry no version suffix and are searched as plain text, so any version of these
  // libraries is caught.
  for (const char* lib : {"libcurl", "libfmt", "libstdc++", "libssl", "libcrypto"}) {
    EXPECT_EQ(p.out.find(lib), std::string::npos) << lib << " in\n" << p.out;
  }
}

TEST(ZarnChartTest, MetadataOfArchiveAndDirectory) {
  TempDir dir;
  WriteTgz(dir / "shop-2.1.0.tgz", {{"shop/Chart.yaml", kShopChart},
                                    {"shop/values.yaml", "replicas: 1\n"},
                                    {"shop/templates/deploy.yaml", "kind: Deployment\n"}});
  WriteFile(dir / "src/shop/Chart.yaml", kShopChart);
  // The same Chart.yaml is given once packed and once as a folder, and both must print identical
  // JSON.
  for (const std::string& chart : {dir / "shop-2.1.0.tgz", dir / "src/shop"}) {
    SCOPED_TRACE(chart);
    RunResult r = RunBinary({"metadata", chart});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kShopJSON);
    EXPECT_EQ(r.err, "");
  }
}

// A block-style description loses its line breaks in Helm's loader, so the chart has no
// metadata block, exactly as the service would see it.
TEST(ZarnChartTest, BlockStyleDescriptionIsFlattenedLikeHelmDoes) {
  TempDir dir;
  // The block scalar keeps its line breaks in YAML. Once they have become blanks, the text is no
  // longer a nested mapping, so nothing of `nameType` may appear in the result.
  WriteFile(dir / "web/Chart.yaml",
            "name: web\nversion: 0.3.0\ndescription: |\n  deployment.zarn.io/metadata:\n"
            "    nameType: NAME\n");
  RunResult r = RunInProcess({"metadata", dir / "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Having no block is not an error: lists come out empty, `apiVersion` is an empty string, and
  // `nameType` and `deploymentControl` are left out altogether. Name and version still come from
  // Chart.yaml itself.
  EXPECT_EQ(r.out, R"({"apiVersion":"","chartName":"web","chartVersion":"0.3.0",)"
                   R"("chartVersionDisplay":"0.3.0","chartRepoUrl":"","requires":[],"provides":[],)"
                   R"("deployOptions":{}})"
                   "\n");
}

TEST(ZarnChartTest, Failures) {
  TempDir dir;
  WriteFile(dir / "badversion/Chart.yaml", "name: web\nversion: one\n");
  WriteFile(dir / "badlabel/Chart.yaml",
            "name: web\nversion: 1.0.0\ndescription: '{\"deployment.zarn.io/metadata\": "
            "{\"provides\": [{\"name\": \"x\", \"version\": \"1.x.y\"}]}}'\n");
  // An opened but never closed YAML list, so the parser itself fails, before any version or label
  // can be looked at.
  WriteFile(dir / "badyaml/Chart.yaml", "name: [\n");
  WriteFile(dir / "notgz.tgz", "hello");
  // An empty `err` marks the row whose message is checked by its first line alone; the others are
  // compared in full.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // A chart that cannot be used gives status 1 and a message that names it. A wrong command line
  // gives 2 and no `Error: ` prefix.
  std::vector<Case> cases = {
      {"invalid chart version",
       {"metadata", dir / "badversion"},
       1,
       "Error: invalid chart-version (web/one): Invalid Semantic Version\n"},
      {"invalid provision",
       {"metadata", dir / "badlabel"},
       1,
       "Error: invalid chart-provides: invalid version (chart: web/1.0.0; label: x; version: "
       "1.x.y)\n"},
      {"broken Chart.yaml",
       {"metadata", dir / "badyaml"},
       1,
       "Error: failed to parse Chart.yaml (" + (dir / "badyaml") +
           "): yaml: line 1: did not find expected node content\n"},
      {"not an archive",
       {"metadata", dir / "notgz.tgz"},
       1,
       "Error: failed to read the chart (" + (dir / "notgz.tgz") + "): file '" +
           (dir / "notgz.tgz") +
           "' does not appear to be a gzipped archive; got 'application/octet-stream'\n"},
      {"no chart given", {"metadata"}, 2, "usage: zarn-chart metadata CHART\n"},
      {"unknown command", {"render", "x"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunInProcess(c.args);
    EXPECT_EQ(r.status, c.status);
    // Nothing may reach standard output on failure, so a caller that reads it never gets half an
    // answer.
    EXPECT_EQ(r.out, "");
    // The message for an unknown command goes on after its first line, so just the beginning is
    // pinned.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_TRUE(r.err.starts_with("zarn-chart: unknown command \"render\"\n")) << r.err;
    }
  }
  // The program itself exits 1 with the message on stderr.
  RunResult r = RunBinary({"metadata", dir / "badversion"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: invalid chart-version (web/one): Invalid Semantic Version\n");
}

TEST(ZarnChartTest, ImagesOfArchiveAndDirectory) {
  TempDir dir;
  const std::string chart = "apiVersion: v2\nname: web\nversion: 1.0.0\n";
  // The image name is a template expression, so it can be found only by rendering the chart with
  // its values, not by reading the file.
  const std::string deploy =
      "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: web}\n"
      "spec: {template: {spec: {containers: [{image: \"{{ .Values.image }}\"}]}}}\n";
  // The hook annotation marks this pod as a chart test, which is why its image must appear under
  // `testImages` and not under `images`.
  const std::string test_pod =
      "apiVersion: v1\nkind: Pod\nmetadata: {name: t, annotations: {helm.sh/hook: test}}\n"
      "spec: {containers: [{image: curl:8}]}\n";
  WriteTgz(dir / "web-1.0.0.tgz", {{"web/Chart.yaml", chart},
                                   {"web/values.yaml", "image: nginx\n"},
                                   {"web/templates/deploy.yaml", deploy},
                                   {"web/templates/test.yaml", test_pod}});
  WriteFile(dir / "src/web/Chart.yaml", chart);
  WriteFile(dir / "src/web/values.yaml", "image: nginx\n");
  WriteFile(dir / "src/web/templates/deploy.yaml", deploy);
  WriteFile(dir / "src/web/templates/test.yaml", test_pod);
  for (const std::string& path : {dir / "web-1.0.0.tgz", dir / "src/web"}) {
    SCOPED_TRACE(path);
    RunResult r = RunBinary({"images", path});
    EXPECT_EQ(r.status, 0) << r.err;
    // Short image names are written out in full: `nginx` gains the registry, the `library` folder
    // and the tag `latest`, while `curl:8` keeps its own tag.
    EXPECT_EQ(r.out,
              R"({"chartDeployment":{"apiVersion":"","chartName":"web","chartVersion":"1.0.0",)"
              R"("chartVersionDisplay":"1.0.0","chartRepoUrl":"","requires":[],"provides":[],)"
              R"("deployOptions":{}},"images":["docker.io/library/nginx:latest"],)"
              R"("testImages":["docker.io/library/curl:8"]})"
              "\n");
  }

  WriteFile(dir / "bad/Chart.yaml", chart);
  WriteFile(dir / "bad/templates/x.yaml", "{{ fail \"no\" }}");
  RunResult r = RunInProcess({"images", dir / "bad"});
  EXPECT_EQ(r.status, 1);
  // The chart is named by its Chart.yaml (`web`), not by the folder `bad` that it lies in, and the
  // template path follows the same rule.
  EXPECT_EQ(r.err,
            "Error: failed the dry-run of installing a chart (web/1.0.0): execution error at "
            "(web/templates/x.yaml:1:3): no\n");
  EXPECT_EQ(RunInProcess({"images"}).status, 2);
}

}  // namespace
}  // namespace zarn::tools
