// The repository client against a real nginx on loopback: basic auth, the error statuses, a
// redirect loop and a transfer that stalls part-way.

#include "platform/helm/repo/repo_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/fixture.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/source.h"

namespace zarn::helm {
namespace {

using testing::Nginx;
using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;
using testing::WriteFile;

// GoogleTest builds a new fixture object for each test, so each test has its own directory and its
// own nginx, and nothing cached by one test is seen by another.
class RepoClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "www/charts/index.yaml", kIndex);
    WriteFile(dir_ / "www/charts/web-1.2.0.tgz", "archive bytes of web 1.2.0");
    // At the 20 bytes a second of the stall test, 200,000 bytes would take 10,000 s.
    WriteFile(dir_ / "www/slow/index.yaml", std::string(200'000, '#'));
    // Start gives back an error text, empty on success, and the assertion keeps a test from
    // running without its server.
    std::string why = nginx_.Start();
    ASSERT_TRUE(why.empty()) << why;
  }

  // The entry name "stable" becomes the prefix of the cached files, stable-index.yaml and
  // stable-charts.txt. The user name is fixed, so a test gets refused by changing only the
  // password.
  RepoClient Client(const std::string& path, const std::string& password = "secret",
                    FetchLimits limits = {}) {
    return RepoClient(
        RepoEntry{
            .name = "stable", .url = nginx_.Url(path), .username = "ann", .password = password},
        limits);
  }

  // Version 1.1.0 is listed but SetUp writes no archive for it, so downloading it gives a 404.
  static constexpr const char* kIndex = R"(apiVersion: v1
entries:
  web:
  - name: web
    version: 1.2.0
    urls: [web-1.2.0.tgz]
  - name: web
    version: 1.1.0
    urls: [web-1.1.0.tgz]
)";
  // Must stay declared before nginx_, whose initializer uses it. Members are destroyed in reverse
  // order, so the directory also outlives the server.
  TempDir dir_;
  Nginx nginx_{dir_};
};

TEST_F(RepoClientTest, DownloadsTheIndexAndAChartIntoTheCache) {
  RepoClient client = Client("/charts");
  std::string cache = dir_ / "cache";
  auto index = client.DownloadIndexFile(cache);
  ASSERT_TRUE(index.has_value()) << index.error().Text();
  EXPECT_EQ(ReadFile(cache + "/stable-index.yaml"), kIndex);
  EXPECT_EQ(ReadFile(cache + "/stable-charts.txt"), "web\n");

  // An empty version names none in particular and is expected to give the 1.2.0 entry, whose
  // relative URL is passed on as it stands.
  auto chart = index->Get("web", "");
  ASSERT_TRUE(chart.has_value()) << chart.error().Text();
  auto path = client.DownloadChart((*chart)->urls[0], cache);
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, cache + "/web-1.2.0.tgz");
  EXPECT_EQ(ReadFile(*path), "archive bytes of web 1.2.0");

  // A failed download leaves the cached file as it was and no partial file behind.
  auto missing = client.DownloadChart("web-1.1.0.tgz", cache);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "failed to fetch " + nginx_.Url("/charts/web-1.1.0.tgz") + " : 404 Not Found");
  EXPECT_FALSE(std::filesystem::exists(cache + "/web-1.1.0.tgz"));
  EXPECT_FALSE(std::filesystem::exists(cache + "/web-1.1.0.tgz.part"));
}

TEST_F(RepoClientTest, FailuresLeaveTheCachedIndexAlone) {
  std::string cache = dir_ / "cache";
  // A good download first puts an index in the cache for the failing ones to leave alone.
  ASSERT_TRUE(Client("/charts").DownloadIndexFile(cache).has_value());
  FetchLimits small;
  // kIndex passes 50 bytes within its fifth line, so the limit is hit on a body that is otherwise
  // served normally.
  small.max_body_bytes = 50;
  // Errors come in two forms: an HTTP error status reads "failed to fetch URL : status", while a
  // transfer the client gives up on reads Get "URL": reason.
  struct Case {
    const char* name;
    RepoClient client;
    std::string error;
  } cases[] = {
      {"wrong password", Client("/charts", "wrong"),
       "failed to fetch " + nginx_.Url("/charts/index.yaml") + " : 401 Unauthorized"},
      {"not found", Client("/none"),
       "failed to fetch " + nginx_.Url("/none/index.yaml") + " : 404 Not Found"},
      {"server error", Client("/broken"),
       "failed to fetch " + nginx_.Url("/broken/index.yaml") + " : 500 Internal Server Error"},
      {"redirect loop", Client("/loop"),
       "Get \"" + nginx_.Url("/loop/index.yaml") + "\": stopped after 10 redirects"},
      {"body too big", Client("/charts", "secret", small),
       "Get \"" + nginx_.Url("/charts/index.yaml") + "\": response body exceeds 50 bytes"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = c.client.DownloadIndexFile(cache);
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().Text(), c.error);
    // Compared after each case, while the trace still names the one that damaged the file.
    EXPECT_EQ(ReadFile(cache + "/stable-index.yaml"), kIndex);
  }
}

TEST_F(RepoClientTest, AbandonsAStalledTransfer) {
  // nginx sends 1000 bytes at once, then 20 bytes a second: under the 200 bytes a second the
  // client wants for 1 s.
  FetchLimits limits;
  limits.stall_seconds = 1;
  limits.stall_bytes_per_second = 200;
  auto start = std::chrono::steady_clock::now();
  auto body = Client("/slow", "secret", limits).Fetch(nginx_.Url("/slow/index.yaml"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().Text(), "Get \"" + nginx_.Url("/slow/index.yaml") +
                                     "\": the transfer stalled (under 200 bytes/s for 1 s)");
  // Far less than the 10,000 s the whole body would take.
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(RepoClientTest, SendsCredentialsOnlyToTheRepositoryHost) {
  // The same server under another host name is another origin: no credentials, so 401.
  RepoClient client = Client("/charts");
  std::string other = nginx_.Url("/charts/index.yaml");
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  auto body = client.Fetch(other);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().Text(), "failed to fetch " + other + " : 401 Unauthorized");
}

}  // namespace
}  // namespace zarn::helm
