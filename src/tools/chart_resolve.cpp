/*
 * Works out what a deploy or an upgrade would do to a cluster, from an index file and a cluster
 * model built from the command line. Both commands take the same path: ParseArgs, LoadRepo,
 * InstalledCluster, then the resolver, whose result is printed as JSON. The chart lookups and the
 * resolver share one const repository, so LoadRepo has to complete it before returning. Bad
 * arguments end a command with status 2, a failure in a later step with 1.
 */
#include "tools/chart_resolve.h"

#include <filesystem>
#include <memory>
#include <ostream>

#include "base/file.h"
#include "deployment/chart/helm_repo.h"
#include "deployment/chart/sourced_chart_deployment_repo.h"
#include "deployment/cluster/helm_cluster.h"
#include "deployment/resolve/resolve_cluster_deploy.h"
#include "deployment/resolve/resolve_cluster_upgrade.h"
#include "platform/helm/repo/repo_index.h"
#include "tools/chart_command.h"

namespace zarn::tools {
namespace {

namespace dep = deployment;

struct ResolveArgs {
  std::string index;
  std::vector<std::string> installed;
  std::vector<std::string> charts;
  dep::ResolveClusterDeployOptions options;
};

// The command line; an error for an unknown flag, a missing flag value or a missing --index.
Result<ResolveArgs> ParseArgs(const std::vector<std::string>& args, bool allow_charts) {
  ResolveArgs parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the value from "--flag=value" or from the next argument. In the second case it
    // advances the loop's own `i`, so the value is not read again as an argument.
    auto value = [&](const std::string& flag) -> Result<std::string> {
      if (a.starts_with(flag + "=")) return a.substr(flag.size() + 1);
      if (i + 1 >= args.size()) return std::unexpected(Errorf("flag needs an argument: {}", flag));
      return args[++i];
    };
    if (a == "--index" || a.starts_with("--index=")) {
      ZARN_ASSIGN_OR_RETURN(parsed.index, value("--index"));
    } else if (a == "--installed" || a.starts_with("--installed=")) {
      ZARN_ASSIGN_OR_RETURN(std::string chart, value("--installed"));
      parsed.installed.push_back(chart);
    } else if (allow_charts && a == "--skip-dependencies") {
      parsed.options.skip_dependencies = true;
    } else if (allow_charts && a == "--disable-upgrade") {
      parsed.options.disable_upgrade = true;
    } else if (a.starts_with("-")) {
      // With `allow_charts` false, --skip-dependencies and --disable-upgrade end up here as well,
      // so the upgrades command rejects them.
      return std::unexpected(Errorf("unknown flag: {}", a));
    } else if (allow_charts) {
      parsed.charts.push_back(a);
    } else {
      return std::unexpected(Errorf("unexpected argument: {}", a));
    }
  }
  // This also catches `--index=` with nothing after the sign.
  if (parsed.index.empty()) return std::unexpected(PlainError("--index is required"));
  return parsed;
}

// The repository of an index file; relative chart URLs are read against the file's folder.
Result<std::shared_ptr<const dep::HelmRepo>> LoadRepo(const std::string& path) {
  // An index as large as the repository client downloads.
  auto text = base::ReadFile(path, 256 * base::kMiB);
  if (!text) {
    return std::unexpected(WithInternal(New("failed to read the repository index"), path));
  }
  std::error_code ec;
  std::string dir = std::filesystem::absolute(path, ec).parent_path().string();
  std::string url = "file://" + dir + "/";
  auto repo = std::make_shared<dep::HelmRepo>(helm::HelmRepoPaths{},
                                              dep::HelmChartPathOptions{.repo_url = url});
  auto index = helm::LoadIndex(*text, url);
  if (!index) {
    return std::unexpected(
        WithInternal(Wrap(index.error(), "failed to load the repository index"), path));
  }
  // The repository is still mutable here and leaves this function as a pointer to const, so
  // further set-up belongs before the return.
  repo->repo_index = std::move(*index);
  ZARN_TRY(repo->makeRepoChartDeployments());
  return std::shared_ptr<const dep::HelmRepo>(std::move(repo));
}

// A chart version of the index, from "CHART" or "CHART/VERSION".
Result<std::unique_ptr<dep::SourcedHelmChartDeploymentRepo>> FindChart(
    const std::shared_ptr<const dep::HelmRepo>& repo, const std::string& text) {
  // Splits at the first slash: "nginx/1.2.3" gives "nginx" and "1.2.3". Without a slash, substr up
  // to npos takes the whole text and the version stays empty.
  size_t slash = text.find('/');
  std::string name = text.substr(0, slash);
  std::string version = slash == std::string::npos ? "" : text.substr(slash + 1);
  return dep::NewChartDeploymentRepo(repo, name, version);
}

// A cluster model holding the installed chart versions as releases.
Result<dep::HelmCluster> InstalledCluster(const std::shared_ptr<const dep::HelmRepo>& repo,
                                          const std::vector<std::string>& installed) {
  dep::HelmCluster cluster;
  for (const std::string& text : installed) {
    // The first chart that cannot be found ends the call; a partly filled cluster is not returned.
    ZARN_ASSIGN_OR_RETURN(auto chart, FindChart(repo, text));
    // `d` is an object of its own, so clearing its URL and moving it away leave `chart` intact for
    // the name and namespace read below.
    dep::HelmChartDeployment d = chart->Deployment();
    d.chart_repo_url.clear();  // releases do not come from a repository
    cluster.UpdateReleaseDeployed(std::make_shared<const dep::HelmRelease>(
        dep::HelmRelease{.chart_deployment = std::move(d),
                         .name = chart->ReleaseName(),
                         .namespace_name = chart->ReleaseNamespace()}));
  }
  return cluster;
}

}  // namespace

int RunResolve(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto parsed = ParseArgs(args, true);
  // A parse error is explained before the usage text; a command line that parsed but names no
  // chart gets the usage text alone.
  if (!parsed || parsed->charts.empty()) {
    if (!parsed) err << "zarn-chart resolve: " << parsed.error().Text() << "\n";
    err << "usage: zarn-chart resolve --index INDEX.yaml [--installed CHART/VERSION]... "
           "[--skip-dependencies] [--disable-upgrade] CHART[/VERSION]...\n";
    return 2;
  }
  auto repo = LoadRepo(parsed->index);
  if (!repo) return Fail(err, repo.error());
  auto cluster = InstalledCluster(*repo, parsed->installed);
  if (!cluster) return Fail(err, cluster.error());
  dep::SourcedChartDeploymentList charts;
  for (const std::string& text : parsed->charts) {
    auto chart = FindChart(*repo, text);
    if (!chart) return Fail(err, chart.error());
    // Charts go in by command-line order, one for each argument, and a failed lookup has already
    // ended the command.
    charts.push_back(std::move(*chart));
  }
  auto result = dep::ResolveClusterDeploy(*cluster, *repo, parsed->options, std::move(charts));
  if (!result) return Fail(err, result.error());
  out << dep::ResolveClusterDeployResultJSON(*result) << "\n";
  out.flush();
  return out ? 0 : 1;
}

int RunUpgrades(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto parsed = ParseArgs(args, false);
  if (!parsed) {
    err << "zarn-chart upgrades: " << parsed.error().Text() << "\n"
        << "usage: zarn-chart upgrades --index INDEX.yaml [--installed CHART/VERSION]...\n";
    return 2;
  }
  auto repo = LoadRepo(parsed->index);
  if (!repo) return Fail(err, repo.error());
  // Leaving out --installed is no error: the resolver then gets a cluster to which no release was
  // added.
  auto cluster = InstalledCluster(*repo, parsed->installed);
  if (!cluster) return Fail(err, cluster.error());
  auto charts = dep::ResolveClusterUpgrade(*cluster, *repo);
  if (!charts) return Fail(err, charts.error());
  out << dep::ChartListJSON(*charts) << "\n";
  out.flush();
  return out ? 0 : 1;
}

}  // namespace zarn::tools
