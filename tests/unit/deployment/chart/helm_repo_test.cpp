/*
 * Checks how a HelmRepo turns a repository index into chart deployments and into maps from label
 * name to the charts that provide or require it. The index is parsed in memory and put in
 * repo_index, after which makeRepoChartDeployments fills chart_deployments and both maps. The map
 * entries are pointers into that vector, so the tests compare addresses as well as names. A last
 * test covers the refusal to download a chart that has no URL.
 */
#include "deployment/chart/helm_repo.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/helm/repo/repo_index.h"

namespace zarn::deployment {
namespace {

// The result is a YAML single-quoted scalar, so the double quotes, colons and braces of the JSON
// stay plain text. A single quote inside `block` would end the scalar early.
std::string Meta(const std::string& block) {
  return "'{\"deployment.zarn.io/metadata\": " + block + "}'";
}

// db 1.0.0 and three usable versions of web; web 1.2.0 has an invalid block, 1.1.0 no URL and
// 1.0.0 a URL that does not parse.
const std::string kIndex =
    R"(apiVersion: v1
entries:
  web:
  - {name: web, version: 1.4.0, urls: [charts/web-1.4.0.tgz], description: )" +
    Meta(
        R"({"provides": [{"name": "web", "version": "1.4.0"}, {"name": "http"}], "requires": [{"name": "db"}]})") +
    R"(}
  - {name: web, version: 1.3.0, urls: [charts/web-1.3.0.tgz], description: )" +
    Meta(R"({"provides": [{"name": "web", "version": "1.3.0"}]})") + R"(}
  - {name: web, version: 1.2.0, urls: [charts/web-1.2.0.tgz], description: )" +
    Meta(R"({"provides": [{"name": "web", "version": "x"}]})") + R"(}
  - {name: web, version: 1.1.0, urls: []}
  - {name: web, version: 1.0.0, urls: ["http://[::1"]}
  - {name: web, version: 0.1.0, urls: [/abs/web-0.1.0.tgz]}
  db:
  - {name: db, version: 1.0.0, urls: [https://mirror.example/db-1.0.0.tgz], description: )" +
    Meta(R"({"provides": [{"name": "db", "version": "1.0.0"}]})") + R"(}
)";

std::string Dump(const DeploymentLabelToChartMap& map) {
  std::string out;
  for (const auto& [name, list] : map) {
    out += name + ":";
    for (const auto& entry : list) {
      out += " " + entry.chart_deployment->chart_name + "@" + entry.chart_deployment->chart_version;
    }
    out += "\n";
  }
  return out;
}

TEST(HelmRepoTest, MakesDeploymentsOfUsableVersions) {
  // The base is tried with and without its final slash, since both must resolve
  // charts/web-1.4.0.tgz below helm-repo rather than next to it.
  for (std::string base :
       {"https://charts.example/helm-repo", "https://charts.example/helm-repo/"}) {
    SCOPED_TRACE(base);
    HelmRepo repo({}, {.repo_url = base});
    auto index = helm::LoadIndex(kIndex, base);
    ASSERT_TRUE(index.has_value()) << index.error().Text();
    repo.repo_index = std::move(*index);
    ASSERT_TRUE(repo.makeRepoChartDeployments().has_value());

    // An unusable version is left out without failing the call. Of the six web entries, 1.4.0,
    // 1.3.0 and 0.1.0 remain. The URL of 0.1.0 starts with a slash, so it replaces the whole path
    // of the base and helm-repo drops out.
    std::string got;
    for (const auto& d : repo.chart_deployments) {
      got += d.chart_name + "@" + d.chart_version + " " + d.chart_repo_url + "\n";
    }
    EXPECT_EQ(got,
              "db@1.0.0 https://mirror.example/db-1.0.0.tgz\n"
              "web@1.4.0 https://charts.example/helm-repo/charts/web-1.4.0.tgz\n"
              "web@1.3.0 https://charts.example/helm-repo/charts/web-1.3.0.tgz\n"
              "web@0.1.0 https://charts.example/abs/web-0.1.0.tgz\n");
    // The maps point into chart_deployments, highest version of a chart first.
    EXPECT_EQ(Dump(repo.provides_map), "db: db@1.0.0\nhttp: web@1.4.0\nweb: web@1.4.0 web@1.3.0\n");
    EXPECT_EQ(Dump(repo.requires_map), "db: web@1.4.0\n");
    // Index 1 is web 1.4.0, because db sorts before web and takes index 0.
    EXPECT_EQ(repo.provides_map["web"][0].chart_deployment, &repo.chart_deployments[1]);
    EXPECT_EQ(repo.provides_map["http"][0].deployment_label, (HelmDeploymentLabel{.name = "http"}));
  }
}

// Chart a provides x twice and chart b once, so the list for x must read 1, 2, 3, with the third
// entry pointing at list[1]. The maps point into `list`, which must not be resized while they are
// in use.
TEST(HelmRepoTest, MapsOfALabelKeepChartAndLabelOrder) {
  std::vector<HelmChartDeployment> list(2);
  list[0].chart_name = "a";
  list[0].provides_labels = {{.name = "x", .value = "1"}, {.name = "x", .value = "2"}};
  list[1].chart_name = "b";
  list[1].provides_labels = {{.name = "x", .value = "3"}};
  list[1].requires_labels = {{.name = "x"}};
  auto [requires_map, provides_map] = makeRepoChartDeploymentsMaps(list);
  ASSERT_EQ(provides_map["x"].size(), 3u);
  EXPECT_EQ(provides_map["x"][0].deployment_label.value, "1");
  EXPECT_EQ(provides_map["x"][1].deployment_label.value, "2");
  EXPECT_EQ(provides_map["x"][2].chart_deployment, &list[1]);
  ASSERT_EQ(requires_map.size(), 1u);
  EXPECT_EQ(requires_map["x"][0].chart_deployment, &list[1]);
}

TEST(HelmRepoTest, GetRepoChartNeedsAURL) {
  HelmRepo repo({.repository_cache = ::testing::TempDir() + "zarn-helm-repo-cache"}, {});
  auto bytes = repo.GetRepoChart(HelmChartDeployment{.chart_name = "web"});
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().Text(), "trying to download a chart with no repo URL set");
}

}  // namespace
}  // namespace zarn::deployment
