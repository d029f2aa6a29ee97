// Resolver benchmark on a generated repository and cluster:
//
//   resolve_bench [SCALE] [MIN_SECONDS]        (defaults 1 and 2)
//
// At scale 1: 20,000 chart versions (20 per chart), 40 label names in three levels, each label
// provided by 5 charts; a consistent cluster of 300 releases built from the repository at older
// versions, holding providers of half the labels. Twenty requested charts each need labels that
// the cluster lacks, whose providers need absent labels of the level below, down to level 0
// (dependencies three deep); the newest versions of one provider per label need a label version
// nobody has, so the search also walks past candidates that fail. SCALE multiplies the charts,
// the providers per label and the releases; the label names stay 40 and the request stays 20.
//
// Prints one line per figure: ms per resolution of the 20 charts (ResolveClusterDeploy) and ms
// per upgrade computation over the whole cluster (ResolveClusterUpgrade), each the median CPU
// and wall time of as many runs as fit in MIN_SECONDS (at least 3), with what the runs produced
// as a sanity check.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "deployment/chart/deployment_key.h"
#include "deployment/chart/helm_repo.h"
#include "deployment/chart/sourced_chart_deployment_repo.h"
#include "deployment/cluster/helm_cluster.h"
#include "deployment/resolve/cluster_consistency.h"
#include "deployment/resolve/resolve_cluster_deploy.h"
#include "deployment/resolve/resolve_cluster_upgrade.h"
#include "platform/helm/repo/repo_index.h"

namespace {

using namespace zarn::deployment;

constexpr int kLabels = 40;
constexpr int kVersions = 20;
constexpr int kLevelStart[] = {0, 14, 27, kLabels};  // label index ranges of levels 0, 1, 2

int LevelOf(int label) { return label < kLevelStart[1] ? 0 : label < kLevelStart[2] ? 1 : 2; }
// Odd labels are absent from the cluster: the requested charts need them.
bool Present(int label) { return label % 2 == 0; }
std::string LabelName(int label) { return fmt::format("svc-{:02}", label); }

struct Label {
  std::string name, version;
};

struct ChartSpec {
  std::string name;
  std::vector<std::vector<Label>> requires_by_version;  // index: minor version
  std::vector<Label> provides;                          // version filled per chart version
};

std::string LabelsJSON(const std::vector<Label>& labels) {
  std::string out = "[";
  for (const Label& l : labels) {
    if (out.size() > 1) out += ", ";
    out += fmt::format(R"({{"name": "{}")", l.name);
    if (!l.version.empty()) out += fmt::format(R"(, "version": "{}")", l.version);
    out += "}";
  }
  return out + "]";
}

struct Generated {
  std::shared_ptr<const HelmRepo> repo;
  HelmCluster cluster;
  SourcedChartDeploymentList requested;
  size_t versions = 0;
};

// A label of `level` below, absent or present like `label`.
int LabelBelow(std::mt19937& rng, int label) {
  int level = LevelOf(label) - 1;
  for (;;) {
    int pick =
        std::uniform_int_distribution<int>(kLevelStart[level], kLevelStart[level + 1] - 1)(rng);
    if (Present(pick) == Present(label)) return pick;
  }
}

Generated Generate(int scale) {
  std::mt19937 rng(42);
  std::vector<ChartSpec> charts;
  const int providers = 5 * scale;
  for (int label = 0; label < kLabels; ++label) {
    for (int j = 0; j < providers; ++j) {
      ChartSpec c;
      c.name = fmt::format("prov-{:02}-{}", label, j);
      c.provides.push_back({LabelName(label), ""});
      std::vector<Label> needs;
      if (LevelOf(label) > 0) needs.push_back({LabelName(LabelBelow(rng, label)), ">=1.0"});
      for (int v = 0; v < kVersions; ++v) {
        std::vector<Label> r = needs;
        // The two newest versions of the first provider need a label version nobody has.
        if (j == 0 && v >= kVersions - 2) r.push_back({LabelName(label ^ 1), ">=5"});
        c.requires_by_version.push_back(std::move(r));
      }
      charts.push_back(std::move(c));
    }
  }
  const int total_charts = 1000 * scale;
  for (int n = 0; static_cast<int>(charts.size()) < total_charts; ++n) {
    ChartSpec c;
    c.name = fmt::format("app-{}", n);
    std::vector<Label> needs;
    for (int i = std::uniform_int_distribution<int>(1, 2)(rng); i > 0; --i) {
      // Three in four applications need only labels the cluster has.
      int label = std::uniform_int_distribution<int>(0, kLabels / 2 - 1)(rng) * 2;
      if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) label += 1;
      needs.push_back({LabelName(label), i == 2 ? "" : ">=1.0"});
    }
    c.requires_by_version.assign(kVersions, needs);
    charts.push_back(std::move(c));
  }

  std::string index = "apiVersion: v1\nentries:\n";
  for (const ChartSpec& c : charts) {
    index += "  " + c.name + ":\n";
    for (int v = 0; v < kVersions; ++v) {
      std::vector<Label> provides = c.provides;
      for (Label& l : provides) l.version = fmt::format("1.{}.0", v);
      std::string meta = fmt::format(R"({{"requires": {}, "provides": {}}})",
                                     LabelsJSON(c.requires_by_version[v]), LabelsJSON(provides));
      index += fmt::format(
          "  - {{name: {0}, version: \"1.{1}.0\", urls: [charts/{0}-1.{1}.0.tgz], description: "
          "'{{\"{2}\": {3}}}'}}\n",
          c.name, v, kDeploymentMetadataKey, meta);
    }
  }
  const std::string url = "https://repo.example";
  auto repo = std::make_shared<HelmRepo>(zarn::helm::HelmRepoPaths{},
                                         HelmChartPathOptions{.repo_url = url});
  auto loaded = zarn::helm::LoadIndex(index, url);
  if (!loaded) {
    std::fprintf(stderr, "index: %s\n", loaded.error().Text().c_str());
    std::exit(1);
  }
  repo->repo_index = std::move(*loaded);
  if (auto made = repo->makeRepoChartDeployments(); !made) {
    std::fprintf(stderr, "repo: %s\n", made.error().Text().c_str());
    std::exit(1);
  }
  Generated g;
  g.versions = repo->chart_deployments.size();
  g.repo = repo;

  // Each chart's versions, newest first, in the order the charts were generated.
  std::map<std::string, std::vector<const HelmChartDeployment*>, std::less<>> versions_of;
  for (const HelmChartDeployment& d : repo->chart_deployments) {
    versions_of[d.chart_name].push_back(&d);
  }
  std::vector<std::vector<const HelmChartDeployment*>> by_chart;
  for (const ChartSpec& c : charts) by_chart.push_back(versions_of.at(c.name));
  auto release_of = [](const HelmChartDeployment& d) {
    return std::make_shared<const HelmRelease>(
        HelmRelease{.chart_deployment = d,
                    .name = GetReleaseName(d),
                    .namespace_name = GetReleaseNamespace(d)});
  };
  // An older version (minor 4..14), added when its requirements are met.
  auto try_install = [&](const std::vector<const HelmChartDeployment*>& versions) {
    int minor = std::uniform_int_distribution<int>(4, 14)(rng);
    const HelmChartDeployment& d = *versions[kVersions - 1 - minor];
    if (!CheckClusterConsistentAfterUpgrade(g.cluster, nullptr, &d).consistent) return false;
    g.cluster.UpdateReleaseDeployed(release_of(d));
    return true;
  };
  const size_t releases = 300 * static_cast<size_t>(scale);
  // Providers of the present labels, level by level, two charts per label and scale.
  for (int level = 0; level < 3; ++level) {
    for (int label = kLevelStart[level]; label < kLevelStart[level + 1]; ++label) {
      if (!Present(label)) continue;
      for (int j = 0; j < 2 * scale; ++j) try_install(by_chart[label * providers + j]);
    }
  }
  // Then applications whose requirements the cluster meets.
  std::vector<size_t> apps;
  for (size_t i = static_cast<size_t>(kLabels) * providers; i < by_chart.size(); ++i)
    apps.push_back(i);
  std::shuffle(apps.begin(), apps.end(), rng);
  std::vector<size_t> absent_users;
  for (size_t i : apps) {
    const HelmChartDeployment& newest = *by_chart[i].front();
    bool needs_absent =
        std::any_of(newest.requires_labels.begin(), newest.requires_labels.end(),
                    [](const auto& r) { return !Present(std::stoi(r.name.substr(4))); });
    if (needs_absent) {
      absent_users.push_back(i);
    } else if (g.cluster.release_deployments.size() < releases) {
      try_install(by_chart[i]);
    }
  }
  if (auto consistent = CheckClusterConsistent(g.cluster); !consistent) {
    std::fprintf(stderr, "generated cluster: %s\n", consistent.error().Text().c_str());
    std::exit(1);
  }
  // Twenty requested applications whose requirements lead to level-2 labels nobody has.
  for (size_t i : absent_users) {
    const HelmChartDeployment& newest = *by_chart[i].front();
    bool deep = std::any_of(newest.requires_labels.begin(), newest.requires_labels.end(),
                            [](const auto& r) {
                              int label = std::stoi(r.name.substr(4));
                              return !Present(label) && LevelOf(label) == 2;
                            });
    if (!deep) continue;
    g.requested.push_back(std::make_shared<SourcedHelmChartDeploymentRepo>(newest, g.repo));
    if (g.requested.size() == 20) break;
  }
  return g;
}

// CPU time of the calling thread in ms: the machines this runs on are shared, and a resolution
// is single-threaded, so CPU time is the steadier figure; wall time is printed beside it.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Timing {
  double cpu_ms = 0, wall_ms = 0;
  size_t runs = 0;
};

// Medians of as many runs as fit in `min_seconds` of wall time, at least 3.
template <typename F>
Timing Measure(double min_seconds, F&& run) {
  std::vector<double> cpu, wall;
  auto start = std::chrono::steady_clock::now();
  while (cpu.size() < 3 ||
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
             min_seconds) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = ThreadCpuMs();
    run();
    cpu.push_back(ThreadCpuMs() - c0);
    wall.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  return {.cpu_ms = cpu[cpu.size() / 2], .wall_ms = wall[wall.size() / 2], .runs = cpu.size()};
}

}  // namespace

int main(int argc, char** argv) {
  const int scale = argc > 1 ? std::atoi(argv[1]) : 1;
  const double min_seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  size_t log_lines = 0;
  zarn::log::SetSink([&log_lines](std::string_view) { ++log_lines; });

  Generated g = Generate(scale);
  std::printf("scale %d: %zu chart versions, %zu releases, %zu requested charts\n", scale,
              g.versions, g.cluster.release_deployments.size(), g.requested.size());

  std::string deploy_note;
  Timing deploy = Measure(min_seconds, [&] {
    auto r = ResolveClusterDeploy(g.cluster, g.repo, {}, g.requested);
    if (!r) {
      deploy_note = "error: " + r.error().Text();
      return;
    }
    deploy_note = fmt::format("{}, {} new charts of which {} dependencies",
                              r->IsResolved() ? "resolved" : "NOT resolved", r->new_charts.size(),
                              r->dependency_charts.size());
  });
  std::printf("resolve: %9.2f ms CPU (%.2f ms wall, %zu runs) per resolution of %zu charts (%s)\n",
              deploy.cpu_ms, deploy.wall_ms, deploy.runs, g.requested.size(), deploy_note.c_str());

  std::string upgrade_note;
  Timing upgrade = Measure(min_seconds, [&] {
    auto r = ResolveClusterUpgrade(g.cluster, g.repo);
    upgrade_note = r ? fmt::format("{} charts to deploy", r->size()) : "error: " + r.error().Text();
  });
  std::printf(
      "upgrade: %9.2f ms CPU (%.2f ms wall, %zu runs) per upgrade computation over %zu releases "
      "(%s)\n",
      upgrade.cpu_ms, upgrade.wall_ms, upgrade.runs, g.cluster.release_deployments.size(),
      upgrade_note.c_str());
  std::printf("(%zu log lines formatted and dropped)\n", log_lines);
  return 0;
}
