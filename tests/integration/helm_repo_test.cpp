// HelmRepo and repository charts against a real nginx on loopback with basic auth.

#include "deployment/chart/helm_repo.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "deployment/chart/sourced_chart_deployment_repo.h"
#include "support/fixture.h"
#include "support/nginx.h"
#include "support/scoped_env.h"
#include "support/source.h"

namespace zarn::deployment {
namespace {

using testing::Nginx;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Each test gets its own web root and server: the fixture writes a good repository and a broken
// one into a temporary folder, then starts nginx over it. The tests load the index through the
// repository code, take chart entries from the result and fetch their archives, checking returned
// objects, error texts and the files left in the cache folder. That folder sits beside the web
// root, so a test can change or delete what is served without touching what was cached. Tests that
// alter served files do so after the loads that need the old content.
class HelmRepoServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "www/helm-repo/index.yaml", R"(apiVersion: v1
entries:
  web:
  - name: web
    version: 1.2.0
    urls: [charts/web-1.2.0.tgz]
    description: '{"deployment.zarn.io/metadata": {"provides": [{"name": "web"}]}}'
  - {name: web, version: 1.1.0, urls: [charts/web-1.1.0.tgz]}
)");
    std::filesystem::create_directories(dir_ / "www/helm-repo/charts");
    // Only 1.2.0 gets an archive. The index also lists 1.1.0, whose URL therefore answers 404, and
    // ChartDownloadFailures relies on that.
    testing::WriteTgz(dir_ / "www/helm-repo/charts/web-1.2.0.tgz",
                      {{"web/Chart.yaml", "apiVersion: v2\nname: web\nversion: 1.2.0\n"}});
    // This is valid YAML with a list where the entries map belongs, so the download succeeds and
    // the failure comes from loading the index.
    WriteFile(dir_ / "www/bad-repo/index.yaml", "apiVersion: v1\nentries: [not, a, map]\n");
    // Start returns an empty string on success and the reason otherwise. A fatal assertion in
    // SetUp makes gtest skip the test body, so no test runs without a server.
    std::string why = nginx_.Start();
    ASSERT_TRUE(why.empty()) << why;
  }

  helm::HelmRepoPaths Paths() const { return {.repository_cache = dir_ / "cache"}; }
  HelmChartPathOptions Access(const std::string& path, const std::string& password = "secret") {
    return {.repo_url = nginx_.Url(path), .username = "ann", .password = password};
  }

  TempDir dir_;
  // Declared after dir_ because it is built from it; members are destroyed in reverse order, so
  // nginx_ goes before the folder it uses.
  Nginx nginx_{dir_};
};

TEST_F(HelmRepoServerTest, LoadsTheIndexIntoAFreshCacheFileEachTime) {
  auto first = NewHelmRepo(Paths(), Access("/helm-repo"));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto second = NewHelmRepo(Paths(), Access("/helm-repo"));
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  // Entries keep 1.2.0 at position 0 and 1.1.0 at position 1; other tests pick them by these
  // positions.
  ASSERT_EQ((*first)->chart_deployments.size(), 2u);
  EXPECT_EQ((*first)->chart_deployments[0].chart_repo_url,
            nginx_.Url("/helm-repo/charts/web-1.2.0.tgz"));
  // Both versions are loaded, but only the description of 1.2.0 carries the metadata that names
  // "web", hence one provider.
  EXPECT_EQ((*first)->provides_map.at("web").size(), 1u);

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "cache")) {
    names.push_back(e.path().filename().string());
    EXPECT_EQ(ReadFile(e.path().string()), ReadFile(dir_ / "www/helm-repo/index.yaml"));
  }
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  for (const auto& name : names) {
    // 28 characters of base64 with "/" made "-", then "-index.yaml".
    EXPECT_EQ(name.size(), 28 + std::string("-index.yaml").size()) << name;
    // For example, 20 bytes encode as 24 characters for the first 18 and three more plus one "="
    // for the last 2, which puts the padding at index 27.
    EXPECT_EQ(name[27], '=') << name;
    EXPECT_EQ(name.find('/'), std::string::npos);
  }
}

TEST_F(HelmRepoServerTest, RefreshOfAnUnchangedIndexDownloadsNothing) {
  // LoadHelmRepoConditional takes no paths here, so the environment variable is what points it at
  // the test's cache folder.
  testing::ScopedEnv cache("HELM_REPOSITORY_CACHE", dir_ / "cache");
  auto first = LoadHelmRepoConditional(Access("/helm-repo"), nullptr);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_FALSE((*first)->index_validators.etag.empty());
  EXPECT_FALSE((*first)->index_validators.last_modified.empty());
  auto files = [&] {
    return std::distance(std::filesystem::directory_iterator(dir_ / "cache"),
                         std::filesystem::directory_iterator());
  };
  ASSERT_EQ(files(), 1);

  // nginx answers 304: the loaded index itself comes back and nothing reaches the cache.
  auto same = LoadHelmRepoConditional(Access("/helm-repo"), *first);
  ASSERT_TRUE(same.has_value()) << same.error().Text();
  // Comparing pointers, not content, shows that the previous object is reused and not rebuilt from
  // an equal index.
  EXPECT_EQ(same->get(), first->get());
  EXPECT_EQ(files(), 1);
  // Without a previous index the load is unconditional.
  auto other = LoadHelmRepoConditional(Access("/helm-repo"), nullptr);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->get(), first->get());

  // Without an ETag the modification time is asked about.
  helm::RepoClient client(
      {.url = nginx_.Url("/helm-repo"), .username = "ann", .password = "secret"});
  std::string url = nginx_.Url("/helm-repo/index.yaml");
  auto by_time =
      client.FetchIfChanged(url, {.last_modified = (*first)->index_validators.last_modified});
  ASSERT_TRUE(by_time.has_value()) << by_time.error().Text();
  EXPECT_TRUE(by_time->not_modified);
  EXPECT_TRUE(by_time->body.empty());

  // A changed index is loaded again.
  WriteFile(dir_ / "www/helm-repo/index.yaml",
            "apiVersion: v1\nentries:\n  web:\n  - {name: web, version: 2.0.0, urls: [w.tgz]}\n");
  // HTTP dates count whole seconds, so a rewrite within the same second could keep the old
  // Last-Modified value. Moving the file time an hour ahead makes the validators differ for
  // certain.
  std::filesystem::last_write_time(
      dir_ / "www/helm-repo/index.yaml",
      std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  auto changed = LoadHelmRepoConditional(Access("/helm-repo"), *first);
  ASSERT_TRUE(changed.has_value()) << changed.error().Text();
  EXPECT_NE(changed->get(), first->get());
  ASSERT_EQ((*changed)->chart_deployments.size(), 1u);
  EXPECT_EQ((*changed)->chart_deployments[0].chart_version, "2.0.0");
}

TEST_F(HelmRepoServerTest, IndexFailures) {
  struct Case {
    std::string name;
    HelmChartPathOptions access;
    std::string text;
  } cases[] = {
      {"wrong password", Access("/helm-repo", "wrong"),
       "failed to download the repository index: failed to fetch " +
           nginx_.Url("/helm-repo/index.yaml") + " : 401 Unauthorized"},
      {"no repository there", Access("/none"),
       "failed to download the repository index: failed to fetch " +
           nginx_.Url("/none/index.yaml") + " : 404 Not Found"},
      {"not an index", Access("/bad-repo"), "failed to load the repository index: "},
  };
  // The cases share one cache folder, so the single check after the loop covers them all: neither
  // a refused download nor an index that fails to load may leave a file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = NewHelmRepo(Paths(), c.access);
    ASSERT_FALSE(repo.has_value());
    // A prefix match, because the last case gives only the outer message and leaves the loader's
    // own detail open.
    EXPECT_TRUE(repo.error().Text().starts_with(c.text)) << repo.error().Text();
  }
  // Nothing reached the cache.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cache") &&
               !std::filesystem::is_empty(dir_ / "cache"));
}

TEST_F(HelmRepoServerTest, DownloadsAChartOnceAndLoadsItEachTime) {
  auto repo = NewHelmRepo(Paths(), Access("/helm-repo"));
  ASSERT_TRUE(repo.has_value()) << repo.error().Text();
  // An empty version selects 1.2.0, the highest one listed.
  auto chart = NewChartDeploymentRepo(*repo, "web", "");
  ASSERT_TRUE(chart.has_value()) << chart.error().Text();
  ASSERT_TRUE((*chart)->LoadChart().has_value());
  ASSERT_NE((*chart)->Chart(), nullptr);
  EXPECT_EQ((*chart)->Chart()->metadata.version, "1.2.0");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "cache/web-1.2.0.tgz"));

  // The second load works from the kept archive: the server no longer has it.
  std::filesystem::remove(dir_ / "www/helm-repo/charts/web-1.2.0.tgz");
  auto first_chart = (*chart)->Chart();
  auto again = (*chart)->LoadChart();
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // A different pointer means the archive was read again into a new chart, not that the earlier
  // chart was handed back.
  EXPECT_NE((*chart)->Chart(), first_chart);

  // A fresh source for the same version has to download, and now cannot.
  auto fresh = NewChartDeploymentRepo(*repo, "web", "1.2.0");
  ASSERT_TRUE(fresh.has_value());
  // The kept archive belongs to the source that downloaded it: an earlier download of
  // web-1.2.0.tgz into the same cache folder does not spare another source the request.
  auto failed = (*fresh)->LoadChart();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to download a chart: failed to fetch " +
                                       nginx_.Url("/helm-repo/charts/web-1.2.0.tgz") +
                                       " : 404 Not Found");
}

TEST_F(HelmRepoServerTest, ChartDownloadFailures) {
  auto repo = NewHelmRepo(Paths(), Access("/helm-repo"));
  ASSERT_TRUE(repo.has_value()) << repo.error().Text();
  // 1.1.0 is listed but not served.
  auto missing = (*repo)->GetRepoChart((*repo)->chart_deployments[1]);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(GetMessages(missing.error()), std::vector<std::string>{"failed to download a chart"});

  // A cache folder that cannot be made (a file is in its way).
  WriteFile(dir_ / "blocked", "");
  // A regular file as the parent makes creating the folder fail whatever the user's permissions,
  // root included.
  HelmRepo blocked({.repository_cache = dir_ / "blocked/cache"}, Access("/helm-repo"));
  // The 1.2.0 archive is being served, so the cache folder is the only thing that can fail here.
  auto no_cache = blocked.GetRepoChart((*repo)->chart_deployments[0]);
  ASSERT_FALSE(no_cache.has_value());
  EXPECT_EQ(
      GetMessages(no_cache.error()),
      std::vector<std::string>{"failed to create the cache directory for downloading charts"});
}

}  // namespace
}  // namespace zarn::deployment
