#pragma once

// The outside world of a service under many threads: a chart repository whose every load may
// carry a new version of the chart "app", chart archives made on request, a cluster of two
// releases ("db", and "app" which requires db) and a container runtime of two images. Every fake
// may be called from any thread; each records what the service promises about its calls: how
// often it ran and whether two calls ever overlapped.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deployment/chart/deployment_key.h"
#include "deployment/chart/helm_repo.h"
#include "deployment/service/helm_api_service.h"
#include "platform/helm/repo/repo_index.h"
#include "support/fixture.h"

namespace zarn::deployment {

// How long a repository load and a runtime connection take: long enough that callers which are
// not kept apart meet inside them.
inline constexpr std::chrono::microseconds kOutsideLatency{300};

// Counts calls in flight and keeps the highest number seen at once.
class OverlapMeter {
 public:
  class Scope {
   public:
    explicit Scope(OverlapMeter& m) : m_(m) {
      int now = ++m_.in_flight_;
      int seen = m_.max_.load();
      while (now > seen && !m_.max_.compare_exchange_weak(seen, now)) {
      }
      ++m_.calls_;
    }
    ~Scope() { --m_.in_flight_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    OverlapMeter& m_;
  };

  int calls() const { return calls_.load(); }
  // The most calls that were in flight at one moment.
  int max_overlap() const { return max_.load(); }

 private:
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_{0};
  std::atomic<int> calls_{0};
};

// The metadata block of a chart description.
inline std::string MetadataDescription(const std::string& block) {
  return fmt::format("'{{\"{}\": {}}}'", kDeploymentMetadataKey, block);
}
inline const std::string kAppMetadata = R"({"nameType": "NAME", "requires": [{"name": "db"}]})";
inline const std::string kDbMetadata =
    R"({"nameType": "NAME", "provides": [{"name": "db", "version": "1.0.0"}]})";

// The version of "app" that the load of a generation carries: 1.<generation>.0.
inline std::string AppVersion(int generation) { return fmt::format("1.{}.0", generation); }
// The generation of an "app" version; -1 when it is not one.
inline int GenerationOf(const std::string& version) {
  if (!version.starts_with("1.") || !version.ends_with(".0")) return -1;
  try {
    return std::stoi(version.substr(2, version.size() - 4));
  } catch (...) {
    return -1;
  }
}

// The files of a chart: a Deployment whose image is registry.example/<name>:<version>.
inline std::vector<testing::ArchiveEntry> ChartFiles(const std::string& name,
                                                     const std::string& version) {
  return {
      {name + "/Chart.yaml", fmt::format("apiVersion: v2\nname: {}\nversion: {}\n", name, version)},
      {name + "/templates/deployment.yaml",
       "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: {{ .Chart.Name }}\n"
       "spec:\n  template:\n    spec:\n      containers:\n      - name: main\n"
       "        image: registry.example/{{ .Chart.Name }}:{{ .Chart.Version }}\n"},
  };
}

// Chart downloads answered with an archive made from the URL's base name, <name>-<version>.tgz.
// There is no index download: the fake repository below builds its indexes in memory.
class ArchiveFetcher : public helm::RepoFetcher {
 public:
  Result<std::string> Fetch(const std::string& url) const override {
    return std::unexpected(Errorf("no index downloads in this test: {}", url));
  }
  Result<std::string> DownloadChart(std::string_view chart_url,
                                    const std::string& cache_dir) const override {
    std::string base(chart_url.substr(chart_url.rfind('/') + 1));
    size_t dash = base.rfind('-');
    if (dash == std::string::npos || !base.ends_with(".tgz")) {
      return std::unexpected(Errorf("not a chart archive name: {}", chart_url));
    }
    std::string name = base.substr(0, dash);
    std::string version = base.substr(dash + 1, base.size() - dash - 1 - 4);
    std::string path = cache_dir + "/" + base;
    testing::WriteTgz(path, ChartFiles(name, version));
    ++downloads;
    return path;
  }
  mutable std::atomic<int> downloads{0};
};

// The repository: load N (counted from 1) builds a new index holding db 1.0.0, app 1.0.0 and
// app AppVersion(N), or AppVersion(1) every time when `new_version_each_load` is false.
class FakeRepository {
 public:
  FakeRepository(bool new_version_each_load, std::string cache_dir)
      : new_version_each_load_(new_version_each_load),
        cache_dir_(std::move(cache_dir)),
        fetcher_(std::make_shared<ArchiveFetcher>()) {}

  Result<std::shared_ptr<const HelmRepo>> Load(const HelmChartPathOptions& options,
                                               const std::shared_ptr<const HelmRepo>& previous) {
    OverlapMeter::Scope scope(meter_);
    std::this_thread::sleep_for(kOutsideLatency);
    std::lock_guard<std::mutex> lock(mu_);
    // The service hands back the index of the load before, or nothing on its first load.
    if (previous != last_) ++stale_previous_;
    ++generation_;
    std::string app = AppVersion(new_version_each_load_ ? generation_ : 1);
    std::string text = fmt::format(
        "apiVersion: v1\nentries:\n"
        "  app:\n"
        "  - {{name: app, version: {0}, urls: [charts/app-{0}.tgz], description: {1}}}\n"
        "  - {{name: app, version: 1.0.0, urls: [charts/app-1.0.0.tgz], description: {1}}}\n"
        "  db:\n"
        "  - {{name: db, version: 1.0.0, urls: [charts/db-1.0.0.tgz], description: {2}}}\n",
        app, MetadataDescription(kAppMetadata), MetadataDescription(kDbMetadata));
    auto repo =
        std::make_shared<HelmRepo>(helm::HelmRepoPaths{.repository_cache = cache_dir_}, options);
    repo->fetcher = fetcher_;
    ZARN_ASSIGN_OR_RETURN(repo->repo_index, helm::LoadIndex(text, options.repo_url));
    ZARN_TRY(repo->makeRepoChartDeployments());
    last_ = repo;
    return last_;
  }

  int loads() const { return meter_.calls(); }
  int max_overlap() const { return meter_.max_overlap(); }
  // Loads that were not handed the index of the load before them.
  int stale_previous() {
    std::lock_guard<std::mutex> lock(mu_);
    return stale_previous_;
  }
  int downloads() const { return fetcher_->downloads.load(); }

 private:
  const bool new_version_each_load_;
  const std::string cache_dir_;
  const std::shared_ptr<ArchiveFetcher> fetcher_;
  OverlapMeter meter_;
  std::mutex mu_;
  int generation_ = 0;                    // guarded by mu_
  int stale_previous_ = 0;                // guarded by mu_
  std::shared_ptr<const HelmRepo> last_;  // guarded by mu_
};

// A runtime of two images; GetImages records its overlap in the meter it was given.
class TwoImagesDaemon : public ContainerDaemon {
 public:
  explicit TwoImagesDaemon(OverlapMeter& meter) : meter_(meter) {}
  Result<std::vector<ContainerImageDaemon>> GetImages() override {
    OverlapMeter::Scope scope(meter_);
    return std::vector<ContainerImageDaemon>{{"a:1"}, {"b:2"}};
  }
  Result<std::string> ImportDockerArchiveImage(const std::string&) override { return ""; }
  Result<std::string> PullImage(const std::string&, const std::optional<RegistryAuth>&) override {
    return "";
  }
  Result<void> TagImage(const std::string&, const std::string&) override { return {}; }
  Result<std::string> ImportOciImage(const std::string&, const std::string&) override { return ""; }

 private:
  OverlapMeter& meter_;
};

// A release of the cluster model, from a chart's metadata.
inline HelmReleasePtr Release(const std::string& name, const std::string& version,
                              const std::string& metadata) {
  std::string description = MetadataDescription(metadata);
  // The description as the index holds it, without YAML's single quotes.
  description = description.substr(1, description.size() - 2);
  auto d = NewChartDeployment({.name = name, .version = version, .description = description}, "");
  EXPECT_TRUE(d.has_value()) << d.error().Text();
  HelmChartDeployment deployment = d ? std::move(*d) : HelmChartDeployment{};
  return std::make_shared<const HelmRelease>(
      HelmRelease{.chart_deployment = deployment,
                  .name = GetReleaseName(deployment),
                  .namespace_name = GetReleaseNamespace(deployment)});
}

// Everything a service reaches outside itself. Must outlive the services made with Env().
struct ServiceFakes {
  explicit ServiceFakes(bool new_version_each_load)
      : repository(new_version_each_load, cache.path()) {
    cluster.UpdateReleaseDeployed(Release("db", "1.0.0", kDbMetadata));
    cluster.UpdateReleaseDeployed(Release("app", "1.0.0", kAppMetadata));
  }

  ServiceEnv Env() {
    ServiceEnv env;
    env.now = [] { return std::chrono::system_clock::time_point{} + std::chrono::hours(1000); };
    env.read_cluster = [this] {
      ++cluster_reads;
      return Result<HelmCluster>(cluster.Copy());
    };
    env.get_key = [](const std::string&, const std::string&, const std::string&,
                     const std::string&) -> Result<RepoKey> {
      return std::unexpected(New("no gatekeeper in this test"));
    };
    env.load_repo = [this](const HelmChartPathOptions& options,
                           const std::shared_ptr<const HelmRepo>& previous) {
      return repository.Load(options, previous);
    };
    env.new_daemon = [this](const std::string&) -> Result<std::unique_ptr<ContainerDaemon>> {
      OverlapMeter::Scope scope(daemons_made);
      std::this_thread::sleep_for(kOutsideLatency);
      return std::make_unique<TwoImagesDaemon>(daemon_calls);
    };
    return env;
  }

  testing::TempDir cache;  // the chart archives; before the repository that writes into it
  FakeRepository repository;
  HelmCluster cluster;  // only read (copied) while services run
  std::atomic<int> cluster_reads{0};
  OverlapMeter daemons_made;  // calls of the runtime factory
  OverlapMeter daemon_calls;  // GetImages calls of the runtimes it made
};

}  // namespace zarn::deployment
