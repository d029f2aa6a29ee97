/*
 * Checks the two ways to get a sourced chart deployment: from an uploaded archive and from a
 * repository's index. NewChartDeploymentLocal reads a stream, loads the chart and takes the
 * release name and namespace from its metadata at once. NewChartDeploymentRepo only searches the
 * index for a name and version and resolves the URL, so its chart stays null. Failures are checked
 * in three forms: the messages for users, the HTTP status, and the longer text with chart, label
 * and version details.
 */
#include "deployment/chart/sourced_chart_deployment.h"

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deployment/chart/helm_repo.h"
#include "deployment/chart/sourced_chart_deployment_local.h"
#include "deployment/chart/sourced_chart_deployment_repo.h"
#include "platform/helm/repo/repo_index.h"
#include "support/fixture.h"
#include "support/source.h"

namespace zarn::deployment {
namespace {

using testing::ArchiveEntry;
using testing::TempDir;

// Packs the entries into a .tgz and returns its bytes. The file is read into the returned string
// before `dir` is destroyed, so the bytes don't depend on the directory.
std::string Archive(const std::vector<ArchiveEntry>& entries) {
  TempDir dir;
  testing::WriteTgz(dir / "chart.tgz", entries);
  return testing::ReadFile(dir / "chart.tgz");
}

// The metadata block sits as JSON inside the single-quoted description. It sets the namespace to
// shop, which differs from the chart name, so a test can tell the two apart.
const std::string kWebChart = R"(apiVersion: v2
name: web
version: 1.4.0
description: '{"deployment.zarn.io/metadata": {"provides": [{"name": "web", "version": "1.4.0"}], "namespace": "shop"}}'
)";

TEST(NewChartDeploymentLocalTest, LoadsAndReadsTheMetadataAtOnce) {
  std::istringstream in(
      Archive({{"web/Chart.yaml", kWebChart}, {"web/templates/cm.yaml", "kind: ConfigMap\n"}}));
  auto local = NewChartDeploymentLocal(in);
  ASSERT_TRUE(local.has_value()) << local.error().Text();
  const SourcedChartDeployment& chart = **local;
  // Comparing the whole JSON also pins the fields that the block leaves out, such as nameType,
  // which comes out as NAME_MAJOR.
  EXPECT_EQ(ToJSON(chart.Deployment()),
            R"({"apiVersion":"","chartName":"web","chartVersion":"1.4.0",)"
            R"("chartVersionDisplay":"1.4.0","chartRepoUrl":"","requires":[],)"
            R"("provides":[{"name":"web","version":"1.4.0"}],"namespace":"shop",)"
            R"("nameType":"NAME_MAJOR","deployOptions":{}})");
  // NAME_MAJOR joins the chart name and the major version, so web 1.4.0 gives web-v1.
  EXPECT_EQ(chart.ReleaseName(), "web-v1");
  EXPECT_EQ(chart.ReleaseNamespace(), "shop");
  EXPECT_EQ(chart.RepoURL(), "");
  ASSERT_NE(chart.Chart(), nullptr);
  EXPECT_EQ(chart.Chart()->templates.size(), 1u);
  EXPECT_FALSE((*local)->values.has_value());
}

// A stream whose reads fail part-way.
class BrokenBuf : public std::streambuf {
 protected:
  // A stream calls underflow when its buffer has no characters left, so the first read already
  // throws. The loader must still report this as an error value, not let the exception out.
  int_type underflow() override { throw std::ios_base::failure("device gone"); }
};

// Status 0 is expected where the archive can't be loaded at all, and 400 where it loads but its
// content is refused.
TEST(NewChartDeploymentLocalTest, RefusedUploads) {
  const std::string lib_chart = "apiVersion: v2\nname: lib\nversion: 0.1.0\ntype: library\n";
  // Lists two dependencies, while the archive built from it below holds only cache. The error must
  // therefore name db and nothing else.
  const std::string with_dep =
      "apiVersion: v2\nname: app\nversion: 2.0.0\n"
      "dependencies: [{name: db, version: 1.x}, {name: cache, version: 1.x}]\n";
  const std::string cache_chart = "apiVersion: v2\nname: cache\nversion: 1.0.0\n";
  // The version "one" is not a valid version, so the chart itself loads and the failure comes from
  // its metadata.
  const std::string bad_provides =
      "apiVersion: v2\nname: web\nversion: 1.0.0\ndescription: '{\"deployment.zarn.io/metadata\": "
      "{\"provides\": [{\"name\": \"web\", \"version\": \"one\"}]}}'\n";
  // A complete archive, of which the truncated case uploads the first half.
  std::string whole = Archive({{"web/Chart.yaml", kWebChart}});
  struct Case {
    std::string name;
    std::string upload;
    std::vector<std::string> messages;
    int status;
    std::string text_prefix;  // of the log text, enough to show the internal details
  } cases[] = {
      {"empty upload", "", {"failed to load the chart archive"}, 0, ""},
      {"truncated upload",
       whole.substr(0, whole.size() / 2),
       {"failed to load the chart archive"},
       0,
       ""},
      {"library chart",
       Archive({{"lib/Chart.yaml", lib_chart}}),
       {"only application charts are installable"},
       400,
       "only application charts are installable (chart: lib/0.1.0)"},
      {"listed dependency not among the sub-charts",
       Archive({{"app/Chart.yaml", with_dep}, {"app/charts/cache/Chart.yaml", cache_chart}}),
       {"failed to check chart dependencies"},
       400,
       "failed to check chart dependencies (chart: app/2.0.0): found in Chart.yaml, but missing "
       "in charts/ directory: db"},
      {"invalid metadata block",
       Archive({{"web/Chart.yaml", bad_provides}}),
       {"failed to load a chart metadata", "invalid chart-provides: invalid version"},
       400,
       "failed to load a chart metadata (chart: web/1.0.0): invalid chart-provides: invalid "
       "version (chart: web/1.0.0; label: web; version: one)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.upload);
    auto local = NewChartDeploymentLocal(in);
    ASSERT_FALSE(local.has_value());
    // GetMessages gives the short messages, outermost first, without details such as the chart or
    // label. Text() joins them with those details, which is why the two are checked apart.
    EXPECT_EQ(GetMessages(local.error()), c.messages);
    EXPECT_EQ(GetHTTPStatus(local.error()), c.status);
    EXPECT_TRUE(local.error().Text().starts_with(c.text_prefix)) << local.error().Text();
  }

  // This case stands outside the table because it needs a stream that fails, and the table can
  // hold only the bytes of an upload.
  BrokenBuf broken;
  std::istream in(&broken);
  auto local = NewChartDeploymentLocal(in);
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(GetMessages(local.error()), std::vector<std::string>{"failed to read a chart archive"});
}

// The opposite of the missing db case above: `app` lists no dependencies but has `extra` in its
// charts directory. The sub-chart is kept and counted, not refused.
TEST(LoadArchiveChartTest, ChecksOnlyWhatIsListed) {
  // A sub-chart that no dependency names is fine; so is an explicit application type.
  auto chart = LoadArchiveChart(
      Archive({{"app/Chart.yaml", "apiVersion: v2\nname: app\nversion: 1.0.0\ntype: application\n"},
               {"app/charts/extra/Chart.yaml", "apiVersion: v2\nname: extra\nversion: 1.0.0\n"}}));
  ASSERT_TRUE(chart.has_value()) << chart.error().Text();
  EXPECT_EQ((*chart)->dependencies().size(), 1u);
}

// An index of a repository under https://charts.example/helm-repo.
const char* const kIndex = R"(apiVersion: v1
entries:
  web:
  - {name: web, version: 2.0.0-rc.1, urls: [charts/web-2.0.0-rc.1.tgz]}
  - {name: web, version: 1.3.0, urls: [charts/web-1.3.0.tgz, mirror/web-1.3.0.tgz]}
  - {name: web, version: 1.2.5, urls: [charts/web-1.2.5.tgz]}
  - {name: web, version: "1.2", urls: [charts/web-1.2.tgz]}
  - {name: web, version: 1.1.0, urls: [https://mirror.example/web-1.1.0.tgz]}
  - {name: web, version: 1.0.0, urls: []}
  - {name: web, version: 0.9.0, urls: ["http://[::1"]}
  - name: web
    version: 0.8.0
    urls: [charts/web-0.8.0.tgz]
    description: '{"deployment.zarn.io/metadata": {"provides": [{"name": "web", "version": "x"}]}}'
)";

// Builds a repository from index text, with no cache paths and no download. Only repo_index is
// filled; chart_deployments and the label maps are left alone, as the lookup works on the index.
// If the text doesn't load, the test is marked failed but still gets a repository, so callers need
// no null check.
std::shared_ptr<const HelmRepo> InMemoryRepo(const std::string& index_text,
                                             const std::string& url) {
  auto repo =
      std::make_shared<HelmRepo>(helm::HelmRepoPaths{}, HelmChartPathOptions{.repo_url = url});
  auto index = helm::LoadIndex(index_text, url);
  EXPECT_TRUE(index.has_value()) << index.error().Text();
  if (index) repo->repo_index = std::move(*index);
  return repo;
}

TEST(NewChartDeploymentRepoTest, FindsTheVersion) {
  auto repo = InMemoryRepo(kIndex, "https://charts.example/helm-repo");
  struct Case {
    std::string name, version, want_version, want_url;
  } cases[] = {
      {" web ", "", "1.3.0", "https://charts.example/helm-repo/charts/web-1.3.0.tgz"},
      {"web", "^1.2", "1.3.0", "https://charts.example/helm-repo/charts/web-1.3.0.tgz"},
      {"web", " ~1.2.0 ", "1.2.5", "https://charts.example/helm-repo/charts/web-1.2.5.tgz"},
      // The exact text wins over the constraint reading (which would take 1.2.5).
      {"web", "1.2", "1.2", "https://charts.example/helm-repo/charts/web-1.2.tgz"},
      {"web", ">=2.0.0-0", "2.0.0-rc.1",
       "https://charts.example/helm-repo/charts/web-2.0.0-rc.1.tgz"},
      {"web", "1.1.0", "1.1.0", "https://mirror.example/web-1.1.0.tgz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "@" + c.version);
    auto chart = NewChartDeploymentRepo(repo, c.name, c.version);
    ASSERT_TRUE(chart.has_value()) << chart.error().Text();
    EXPECT_EQ((*chart)->Deployment().chart_version, c.want_version);
    EXPECT_EQ((*chart)->RepoURL(), c.want_url);
    // Taking one character as the major version works because the versions in the table have
    // one-digit majors: 2.0.0-rc.1 gives web-v2.
    EXPECT_EQ((*chart)->ReleaseName(), "web-v" + c.want_version.substr(0, 1));
    // These entries have no metadata block, so the namespace falls back to the chart name.
    EXPECT_EQ((*chart)->ReleaseNamespace(), "web");
    // The deployment shares ownership of the repository it was found in, and no chart has been
    // loaded yet.
    EXPECT_EQ((*chart)->helm_repo, repo);
    EXPECT_EQ((*chart)->Chart(), nullptr);
  }
}

TEST(NewChartDeploymentRepoTest, Failures) {
  auto repo = InMemoryRepo(kIndex, "https://charts.example/helm-repo");
  struct Case {
    std::string name, version;
    std::string text;
    int status;
  } cases[] = {
      {"nope", "", "chart not found in repository (chart: \"nope\")", 404},
      {"web", "^3", "chart not found in repository (chart: \"web\"; version: \"^3\")", 404},
      {"web", "not a version!",
       "chart not found in repository (chart: \"web\"; version: \"not a version!\")", 404},
      {"web", "1.0.0", "chart has no downloadable URLs (chart: \"web\"; version: \"1.0.0\")", 404},
      {"web", "0.9.0",
       "failed to make the chart URL absolute (chart: \"web\"; version: \"0.9.0\"): ", 0},
      // The index itself is searched, so a version whose metadata is invalid is found and then
      // refused with the metadata error.
      {"web", "0.8.0",
       "invalid chart-provides: invalid version (chart: web/0.8.0; label: web; version: x)", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "@" + c.version);
    auto chart = NewChartDeploymentRepo(repo, c.name, c.version);
    ASSERT_FALSE(chart.has_value());
    // Only the start is compared, because for 0.9.0 the reason given by the URL parser follows the
    // colon.
    EXPECT_TRUE(chart.error().Text().starts_with(c.text)) << chart.error().Text();
    EXPECT_EQ(GetHTTPStatus(chart.error()), c.status);
  }
}

TEST(NewChartDeploymentRepoTest, QuotesTheNameInTheDetails) {
  auto repo = InMemoryRepo(kIndex, "https://charts.example/helm-repo");
  // The final tab is trimmed away, while the quote inside the name stays and is escaped in the
  // error text.
  auto chart = NewChartDeploymentRepo(repo, "we\"b\t", "");
  ASSERT_FALSE(chart.has_value());
  EXPECT_EQ(chart.error().Text(), "chart not found in repository (chart: \"we\\\"b\")");
}

}  // namespace
}  // namespace zarn::deployment
