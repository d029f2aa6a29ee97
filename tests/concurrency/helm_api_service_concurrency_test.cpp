// The service object under many threads at once: its start-up rendezvous, its queries, and the
// repository refresh racing them. Built with ThreadSanitizer by scripts/test.sh --tsan; the
// assertions hold in every build.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "concurrency/run_together.h"
#include "concurrency/service_fakes.h"
#include "deployment/service/helm_api_service.h"
#include "support/scoped_env.h"

namespace zarn::deployment {
namespace {

using namespace std::chrono_literals;
using testing::RunTogether;
using testing::ScopedEnv;
using testing::WaitUntil;

// The threads of this process now, as the kernel counts them.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  ADD_FAILURE() << "no Threads line in /proc/self/status";
  return -1;
}

// One line of text per answer, so that a table row can hold what is expected.
std::string Failure(const Error& err) {
  return std::to_string(GetHTTPStatus(err)) + " " + GetMessage(err);
}
std::string Chart(const HelmChartDeployment& d) { return d.chart_name + "@" + d.chart_version; }
std::string Charts(const std::vector<HelmChartDeploymentImages>& list) {
  std::string out;
  for (const auto& c : list) {
    out += " " + Chart(c.chart_deployment) + " [";
    for (const auto& image : c.images) out += (out.ends_with("[") ? "" : " ") + image;
    out += "]";
  }
  return out;
}
template <class T, class F>
std::string Summary(const Result<T>& r, F name) {
  if (!r) return Failure(r.error());
  std::string out;
  for (const auto& item : *r) out += (out.empty() ? "" : " ") + name(item);
  return out;
}

std::string Upgrades(HelmApiService& s) {
  auto r = s.HelmClusterGetUpgrades({});
  if (!r) return Failure(r.error());
  return Summary(Result<std::vector<HelmChartDeployment>>(r->charts), Chart);
}
// The chart query without a version, or the one with the version.
std::string ChartQuery(HelmApiService& s, const std::string& name, const std::string& version) {
  auto r = version.empty() ? s.HelmRepoChartGetDeployment(name)
                           : s.HelmRepoChartGetDeploymentVersion(name, version);
  return r ? Chart(*r) : Failure(r.error());
}
std::string GetDeploymentText(const HelmGetDeploymentResult& r) {
  return std::string(r.is_resolved ? "resolved" : "unresolved") + Charts(r.charts) + " +" +
         Charts(r.dependency_charts);
}
std::string GetDeployment(HelmApiService& s, const std::vector<std::string>& charts) {
  auto r = s.HelmRepoChartsGetDeployment({.charts = charts});
  return r ? GetDeploymentText(*r) : Failure(r.error());
}
std::string Releases(HelmApiService& s) {
  return Summary(s.HelmClusterReleasesGet(), [](const HelmReleasePtr& r) { return r->name; });
}
std::string DeleteDryRun(HelmApiService& s, const std::string& name) {
  return Summary(s.HelmClusterReleaseDeleteDryRun(name),
                 [](const HelmReleasePtr& r) { return r->name; });
}
std::string Delete(HelmApiService& s, const std::string& name) {
  return Summary(s.HelmClusterReleaseDelete(name), [](const std::string& n) { return n; });
}
std::string DeleteWithDependents(HelmApiService& s, const std::string& name) {
  return Summary(s.HelmClusterReleaseDeleteWithDependents(name),
                 [](const std::string& n) { return n; });
}
std::string Images(HelmApiService& s) {
  return Summary(s.HelmContainerDaemonImagesGet(),
                 [](const ContainerImageDaemon& i) { return i.name; });
}

struct Query {
  std::string name;
  std::function<std::string(HelmApiService&)> run;
  std::string expected;
  bool reads_cluster = false;
};

// Every query of the service against ServiceFakes with the same index on every load.
std::vector<Query> Queries() {
  const std::string broken = "422 delete breaks existing helm releases";
  const std::string gone = "404 helm release not found";
  return {
      {"upgrades", Upgrades, "app@1.1.0", true},
      {"chart", [](HelmApiService& s) { return ChartQuery(s, "app", ""); }, "app@1.1.0"},
      {"chart version", [](HelmApiService& s) { return ChartQuery(s, "app", "1.0.0"); },
       "app@1.0.0"},
      {"chart not in the repository", [](HelmApiService& s) { return ChartQuery(s, "nope", ""); },
       "404 chart not found in repository"},
      {"get-deployment", [](HelmApiService& s) { return GetDeployment(s, {"app"}); },
       "resolved app@1.1.0 [registry.example/app:1.1.0] + db@1.0.0 [registry.example/db:1.0.0]"},
      {"releases", Releases, "app db", true},
      {"dry-run delete", [](HelmApiService& s) { return DeleteDryRun(s, "db"); }, "app db", true},
      {"dry-run delete of no release", [](HelmApiService& s) { return DeleteDryRun(s, "ghost"); },
       gone, true},
      {"delete that breaks a release", [](HelmApiService& s) { return Delete(s, "db"); }, broken,
       true},
      {"delete of no release", [](HelmApiService& s) { return Delete(s, "ghost"); }, gone, true},
      {"delete with dependents of no release",
       [](HelmApiService& s) { return DeleteWithDependents(s, "ghost"); }, gone, true},
      {"images", Images, "a:1 b:2"},
  };
}

// Direct repository access with the default URLs; the refresh interval is the test's.
class HelmApiServiceConcurrencyTest : public ::testing::Test {
 protected:
  explicit HelmApiServiceConcurrencyTest(std::optional<std::string> refresh = std::nullopt)
      : refresh_("ZARN_DEPLOYMENT_HELM_REPO_REFRESH_SECONDS", std::move(refresh)) {}

  // A service whose start-up has finished, so that the images query answers.
  std::unique_ptr<HelmApiService> StartedService(ServiceFakes& fakes) {
    auto s = NewHelmApiService(fakes.Env());
    EXPECT_TRUE(WaitUntil([&] { return s->InitStatus().status == kInitStatusFinished; }, 10s))
        << "start-up status: " << s->InitStatus().status;
    return s;
  }

  // The resolver writes several lines a query: thousands here, which would bury a failure's
  // message. The answers are what these tests check.
  struct QuietLog {
    QuietLog() {
      log::SetSink([](std::string_view) {});
    }
    ~QuietLog() { log::SetSink({}); }
  } quiet_;
  ScopedEnv gatekeeper_{"ZARN_DEPLOYMENT_SERVICE_USE_GATEKEEPER", std::nullopt};
  ScopedEnv repo_name_{"ZARN_DEPLOYMENT_SERVICE_CHART_REPO", std::nullopt};
  ScopedEnv direct_url_{"ZARN_DEPLOYMENT_SERVICE_DIRECT_ARTIFACTORY_URL", std::nullopt};
  ScopedEnv refresh_;
};

TEST_F(HelmApiServiceConcurrencyTest, StartUpRendezvousHoldsOnEveryThreadAndNoTaskOutlivesIt) {
  ServiceFakes fakes(false);
  // Counted once a thread has come and gone: a sanitizer's runtime starts a helper thread of its
  // own with the process's first thread.
  std::thread([] {}).join();
  const int threads_before = ThreadCount();

  const std::string busy = "InProgress / 429 staging area initialization is in progress";
  struct Case {
    std::string name;
    // The start-up reload runs until the service is being destroyed, and a moment longer.
    bool held_reload;
    int services;  // on the test's thread, and on each of six threads at once
    // What a thread sees right after the constructor: the status and what the staging check
    // makes of it; for a held reload, also whether it had returned when the destructor did.
    std::set<std::string> allowed;
  };
  const std::vector<Case> cases = {
      {"nothing to reload", false, 40, {busy, "InProgress / ready", "Finished / ready"}},
      {"held reload", true, 15, {busy + " / reload returned first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kThreads = 6;
    std::vector<std::map<std::string, int>> seen(kThreads + 1);
    std::atomic<int> reload_timeouts{0};
    auto construct_and_drop = [&](int slot) {
      std::atomic<bool> destroying{false}, reload_returned{false};
      ServiceEnv env = fakes.Env();
      if (c.held_reload) {
        env.reload = [&]() -> Result<void> {
          if (!WaitUntil([&] { return destroying.load(); }, 10s)) ++reload_timeouts;
          std::this_thread::sleep_for(2ms);
          reload_returned = true;
          return {};
        };
      }
      auto s = NewHelmApiService(env);
      std::string status = s->InitStatus().status;
      Error err = s->initStagingAreaStatusToError();
      destroying = true;
      s.reset();
      std::string key = status + " / " + (err ? Failure(err) : "ready");
      if (c.held_reload) {
        key += reload_returned ? " / reload returned first" : " / destroyed during the reload";
      }
      seen[slot][key]++;
    };
    for (int i = 0; i < c.services; ++i) construct_and_drop(kThreads);
    RunTogether(kThreads, 120s, [&](int t) {
      for (int i = 0; i < c.services; ++i) construct_and_drop(t);
    });

    std::map<std::string, int> total;
    for (const auto& m : seen) {
      for (const auto& [k, n] : m) total[k] += n;
    }
    int count = 0;
    for (const auto& [k, n] : total) {
      count += n;
      // Never the empty status of a start-up task that has not run yet.
      EXPECT_TRUE(c.allowed.contains(k)) << k << ": " << n << " times";
    }
    EXPECT_EQ(count, c.services * (kThreads + 1));
    EXPECT_EQ(reload_timeouts.load(), 0);
  }
  // The destructors joined their start-up tasks: the process is back to its threads (the kernel
  // lets a joined thread go a moment after the join).
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads_before; }, 10s))
      << ThreadCount() << " threads, " << threads_before << " before";
  // No service asked the outside world for anything at start.
  EXPECT_EQ(fakes.repository.loads(), 0);
  EXPECT_EQ(fakes.daemons_made.calls(), 0);
}

TEST_F(HelmApiServiceConcurrencyTest, QueriesOnManyThreadsAnswerAsOnOne) {
  ServiceFakes fakes(false);
  auto s = StartedService(fakes);
  const std::vector<Query> queries = Queries();
  constexpr int kThreads = 8, kRounds = 12;
  // Each thread starts at another query, so that every query has a first caller at the start.
  std::vector<std::vector<std::string>> wrong(kThreads);
  RunTogether(kThreads, 300s, [&](int t) {
    for (int round = 0; round < kRounds; ++round) {
      for (size_t i = 0; i < queries.size(); ++i) {
        const Query& q = queries[(i + t) % queries.size()];
        std::string got = q.run(*s);
        if (got != q.expected) wrong[t].push_back(q.name + ": " + got);
      }
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_TRUE(wrong[t].empty()) << wrong[t].size() << " wrong answers, first: " << wrong[t][0];
  }
  // Every locked query of the first round asked for the index at once: loaded once, then kept
  // for its refresh interval. The runtime was made once and asked under the lock.
  EXPECT_EQ(fakes.repository.loads(), 1);
  EXPECT_EQ(fakes.daemons_made.calls(), 1);
  EXPECT_EQ(fakes.daemon_calls.calls(), kThreads * kRounds);
  EXPECT_EQ(fakes.daemon_calls.max_overlap(), 1);
  const int cluster_queries = static_cast<int>(std::count_if(
      queries.begin(), queries.end(), [](const Query& q) { return q.reads_cluster; }));
  EXPECT_EQ(fakes.cluster_reads.load(), kThreads * kRounds * cluster_queries);
}

// Every locked query reloads the index: a refresh interval of 0.
class RepositoryRefreshRaceTest : public HelmApiServiceConcurrencyTest {
 protected:
  RepositoryRefreshRaceTest() : HelmApiServiceConcurrencyTest("0") {}
};

// A locked query's answer as one line, and the version of "app" in it ("" when there is none).
struct Answer {
  std::string text;
  std::string app_version;
};

struct LockedQuery {
  std::string name;
  std::function<Answer(HelmApiService&)> run;
  // The answer from an index that holds app `version` as its newest.
  std::function<std::string(const std::string& version)> expected;
};

std::vector<LockedQuery> LockedQueries() {
  auto chart = [](const std::string& v) { return "app@" + v; };
  return {
      {"chart",
       [](HelmApiService& s) -> Answer {
         auto r = s.HelmRepoChartGetDeployment("app");
         if (!r) return {Failure(r.error()), ""};
         return {Chart(*r), r->chart_version};
       },
       chart},
      {"upgrades",
       [](HelmApiService& s) -> Answer {
         auto r = s.HelmClusterGetUpgrades({});
         if (!r) return {Failure(r.error()), ""};
         std::string text = Summary(Result<std::vector<HelmChartDeployment>>(r->charts), Chart);
         return {text, r->charts.empty() ? "" : r->charts[0].chart_version};
       },
       chart},
      {"get-deployment",
       [](HelmApiService& s) -> Answer {
         auto r = s.HelmRepoChartsGetDeployment({.charts = {"app"}});
         if (!r) return {Failure(r.error()), ""};
         return {GetDeploymentText(*r),
                 r->charts.empty() ? "" : r->charts[0].chart_deployment.chart_version};
       },
       [](const std::string& v) {
         return "resolved app@" + v + " [registry.example/app:" + v +
                "] + db@1.0.0 [registry.example/db:1.0.0]";
       }},
  };
}

TEST_F(RepositoryRefreshRaceTest, EveryLockedQueryAnswersFromTheIndexItLoaded) {
  ServiceFakes fakes(true);  // load N carries app 1.N.0
  auto s = StartedService(fakes);
  const std::vector<LockedQuery> locked = LockedQueries();
  std::vector<Query> unlocked = Queries();
  std::erase_if(unlocked, [](const Query& q) { return !q.reads_cluster || q.name == "upgrades"; });
  // Thread t runs locked query t % 4, or the unlocked queries when that is 3. Every thread asks
  // for the images first, all at the same moment.
  const int kinds = static_cast<int>(locked.size()) + 1;
  constexpr int kThreads = 8, kRounds = 10;
  struct Seen {
    std::string images;
    std::vector<int> generations;  // of the locked queries' answers
    std::vector<std::string> wrong;
  };
  std::vector<Seen> seen(kThreads);
  RunTogether(kThreads, 300s, [&](int t) {
    Seen& out = seen[t];
    out.images = Images(*s);
    for (int round = 0; round < kRounds; ++round) {
      if (t % kinds == kinds - 1) {
        for (const Query& q : unlocked) {
          std::string got = q.run(*s);
          if (got != q.expected) out.wrong.push_back(q.name + ": " + got);
        }
        continue;
      }
      const LockedQuery& q = locked[t % kinds];
      Answer got = q.run(*s);
      int generation = GenerationOf(got.app_version);
      if (generation < 0 || got.text != q.expected(got.app_version)) {
        out.wrong.push_back(q.name + ": " + got.text);
        continue;
      }
      out.generations.push_back(generation);
    }
  });

  std::vector<int> generations;
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(seen[t].images, "a:1 b:2");
    EXPECT_TRUE(seen[t].wrong.empty())
        << seen[t].wrong.size() << " wrong answers, first: " << seen[t].wrong[0];
    generations.insert(generations.end(), seen[t].generations.begin(), seen[t].generations.end());
  }
  // All threads asked for the images first: the runtime was still made once, and asked under
  // the lock.
  EXPECT_EQ(fakes.daemons_made.calls(), 1);
  EXPECT_EQ(fakes.daemon_calls.max_overlap(), 1);
  // One load per locked query, never two at once, each handed the index of the load before.
  int locked_threads = 0;
  for (int t = 0; t < kThreads; ++t) locked_threads += t % kinds != kinds - 1;
  EXPECT_EQ(fakes.repository.loads(), locked_threads * kRounds);
  EXPECT_EQ(fakes.repository.max_overlap(), 1);
  EXPECT_EQ(fakes.repository.stale_previous(), 0);
  // Each locked query answered from the index it loaded itself: the generations of the answers
  // are exactly 1..loads, none twice, none skipped.
  std::sort(generations.begin(), generations.end());
  std::vector<int> every(fakes.repository.loads());
  std::iota(every.begin(), every.end(), 1);
  EXPECT_EQ(generations, every);
}

}  // namespace
}  // namespace zarn::deployment
