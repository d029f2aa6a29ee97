// Where Helm keeps its repository files: apart from the HTTP client, so that programs that only
// name these paths do not link it.

#include "platform/golang/path.h"
#include "platform/helm/repo/repo_client.h"

namespace zarn::helm {
namespace {

// PathClean folds the doubled slash that a base ending in one would leave, so "/a/" and "b" give
// "/a/b". An empty base yields a path at the root, "/b".
std::string JoinPath(std::string_view base, std::string_view elem) {
  return golang::PathClean(std::string(base) + "/" + std::string(elem));
}

}  // namespace

HelmRepoPaths HelmRepoPathsFromEnv(const GetEnv& getenv) {
  // An unset variable and one set to nothing both come back empty, so either moves on to the next
  // fallback.
  auto env = [&](const char* name) -> std::string {
    const char* v = getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  // helm_var names a directory of Helm's own, so elem goes straight under it; the XDG directory
  // and HOME are shared and get a "helm" level first. With only HOME=/home/u set the config file
  // is /home/u/.config/helm/repositories.yaml; with HELM_CONFIG_HOME=/etc/h it is
  // /etc/h/repositories.yaml.
  auto home_path = [&](const char* helm_var, const char* xdg_var, const char* fallback,
                       std::string_view elem) {
    std::string base = env(helm_var);
    if (!base.empty()) return JoinPath(base, elem);
    base = env(xdg_var);
    if (base.empty()) base = JoinPath(env("HOME"), fallback);
    return JoinPath(JoinPath(base, "helm"), elem);
  };
  HelmRepoPaths p;
  p.repository_config = env("HELM_REPOSITORY_CONFIG");
  if (p.repository_config.empty()) {
    p.repository_config =
        home_path("HELM_CONFIG_HOME", "XDG_CONFIG_HOME", ".config", "repositories.yaml");
  }
  p.repository_cache = env("HELM_REPOSITORY_CACHE");
  if (p.repository_cache.empty()) {
    p.repository_cache = home_path("HELM_CACHE_HOME", "XDG_CACHE_HOME", ".cache", "repository");
  }
  return p;
}

std::string CacheIndexFile(std::string_view repo_name) {
  return repo_name.empty() ? "index.yaml" : std::string(repo_name) + "-index.yaml";
}
std::string CacheChartsFile(std::string_view repo_name) {
  return repo_name.empty() ? "charts.txt" : std::string(repo_name) + "-charts.txt";
}

std::string CachePath(std::string_view cache_dir, std::string_view file) {
  return JoinPath(cache_dir, file);
}

}  // namespace zarn::helm
