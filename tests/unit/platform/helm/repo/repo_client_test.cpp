/*
 * Checks where the repository config and cache are placed for a given environment, and how the
 * cache files are named after a repository. Variables are read through a callback over a map, so
 * each case lists the ones it relies on. The file-name helpers take just a name and need no
 * environment.
 */
#include "platform/helm/repo/repo_client.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace zarn::helm {
namespace {

TEST(HelmRepoPathsTest, FollowsHelmsEnvironmentOrder) {
  using Env = std::map<std::string, std::string>;
  // HELM_CONFIG_HOME and HELM_CACHE_HOME are used as they stand, while the XDG directories get a
  // helm part appended. The trailing slash in /x/cache/ must not lead to a double slash.
  struct Case {
    const char* name;
    Env env;
    std::string config;
    std::string cache;
  } cases[] = {
      {"home only",
       {{"HOME", "/home/u"}},
       "/home/u/.config/helm/repositories.yaml",
       "/home/u/.cache/helm/repository"},
      {"xdg homes",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x/conf"}, {"XDG_CACHE_HOME", "/x/cache/"}},
       "/x/conf/helm/repositories.yaml",
       "/x/cache/helm/repository"},
      {"helm homes win over xdg",
       {{"HOME", "/home/u"},
        {"XDG_CACHE_HOME", "/x"},
        {"HELM_CACHE_HOME", "/h/cache"},
        {"HELM_CONFIG_HOME", "/h/conf"}},
       "/h/conf/repositories.yaml",
       "/h/cache/repository"},
      {"explicit files win",
       {{"HOME", "/home/u"},
        {"HELM_CACHE_HOME", "/h"},
        {"HELM_REPOSITORY_CONFIG", "/r.yaml"},
        {"HELM_REPOSITORY_CACHE", "/rc"}},
       "/r.yaml",
       "/rc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An unset variable is reported as a null pointer, as getenv does.
    HelmRepoPaths p = HelmRepoPathsFromEnv([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(p.repository_config, c.config);
    EXPECT_EQ(p.repository_cache, c.cache);
  }
  EXPECT_EQ(CacheIndexFile("stable"), "stable-index.yaml");
  EXPECT_EQ(CacheChartsFile("stable"), "stable-charts.txt");
  // Without a repository name the dash goes too.
  EXPECT_EQ(CacheIndexFile(""), "index.yaml");
}

}  // namespace
}  // namespace zarn::helm
