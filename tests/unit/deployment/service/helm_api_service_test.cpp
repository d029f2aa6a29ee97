/*
 * Drives the chart repository service through a replaced environment, so that refresh times, key
 * renewal and failures can be tested without a network or real waiting. Tests move the clock and
 * flip the switches in Fakes, ask for the repository through the fixture's Repo, then compare the
 * call counters. Direct mode loads with no key request, while gatekeeper mode first fetches a key
 * using certificate files that the derived fixture writes. Environment variables are set before
 * the service is built and stay set while it is used.
 */
#include "deployment/service/helm_api_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace zarn::deployment {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// A repository that has loaded an empty index, so that nothing is downloaded.
std::shared_ptr<const HelmRepo> EmptyRepo(const HelmChartPathOptions& options) {
  auto repo = std::make_shared<HelmRepo>(helm::HelmRepoPaths{}, options);
  repo->repo_index = helm::IndexFile{};
  // A non-fatal check, because the ASSERT macros return without a value and so cannot be used in a
  // function that returns one.
  EXPECT_TRUE(repo->makeRepoChartDeployments().has_value());
  return repo;
}

// The outside world of a service: a clock moved by hand, a gatekeeper and a repository that
// count their calls and fail on demand.
struct Fakes {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point{} + 1000h;
  int key_calls = 0;
  uint64_t expires_in = 3600;
  int loads = 0;
  bool load_fails = false;
  bool unchanged = false;  // the server says the index has not changed
  std::vector<HelmChartPathOptions> loaded_with;

  // The callbacks hold a pointer to this object, so it must stay in place and outlive the service.
  // In return, a field changed after the service was built takes effect on the next call.
  ServiceEnv Env() {
    ServiceEnv env;
    env.now = [this] { return now; };
    env.read_cluster = [] { return Result<HelmCluster>(HelmCluster{}); };
    env.get_key = [this](const std::string&, const std::string& cert, const std::string&,
                         const std::string&) -> Result<RepoKey> {
      ++key_calls;
      EXPECT_EQ(cert, "CERT");
      return RepoKey{.helm_repo_base_url = "https://gk.example/artifactory/",
                     .user = "u",
                     .key = "k",
                     .expires_in = expires_in};
    };
    env.load_repo = [this](const HelmChartPathOptions& options,
                           const std::shared_ptr<const HelmRepo>& previous)
        -> Result<std::shared_ptr<const HelmRepo>> {
      ++loads;
      // Attempts are counted and recorded before the failure switch is looked at, so failed loads
      // show up in the numbers too.
      loaded_with.push_back(options);
      if (load_fails) return std::unexpected(PlainError("connection refused"));
      // On a first load there is no previous repository to hand back, so a fresh one is built even
      // with the switch on.
      if (unchanged && previous) return previous;
      return EmptyRepo(options);
    };
    return env;
  }
};

class HelmApiServiceTest : public ::testing::Test {
 protected:
  // getHelmRepo is called with the service mutex held; the lock ends when this returns, so a test
  // can call it repeatedly.
  Result<std::shared_ptr<const HelmRepo>> Repo(HelmApiService& s) {
    std::lock_guard<std::mutex> lock(s.mux);
    return s.getHelmRepo();
  }
  Fakes fakes_;
};

TEST_F(HelmApiServiceTest, StartsWithTheStartUpFinishedAndStopsItsTask) {
  // Repeated because a race between constructor and start-up task would show only now and then.
  // Each service is destroyed at the end of its round, possibly with the task still under way.
  for (int i = 0; i < 20; ++i) {
    auto s = NewHelmApiService(fakes_.Env());
    // The constructor returns only once the task has run: never the empty status.
    EXPECT_NE(s->InitStatus().status, "");
  }
  auto s = NewHelmApiService(fakes_.Env());
  // Polls up to 1000 times with a 1 ms sleep; if the start-up has not finished by then, the check
  // after the loop fails.
  for (int i = 0; i < 1000 && s->InitStatus().status != kInitStatusFinished; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(s->InitStatus().status, kInitStatusFinished);
  EXPECT_TRUE(s->initStagingAreaStatusToError().IsNull());
}

TEST_F(HelmApiServiceTest, DirectModeJoinsTheRepositoryNameAndLoadsOnceAnInterval) {
  ScopedEnv gk("ZARN_DEPLOYMENT_SERVICE_USE_GATEKEEPER", "TRUE");  // not exactly "true"
  // No value is given for these three, so the expectations below rest on the defaults: the base
  // URL, the repository name joined to it and a refresh interval of 300 s.
  ScopedEnv url("ZARN_DEPLOYMENT_SERVICE_DIRECT_ARTIFACTORY_URL", std::nullopt);
  ScopedEnv name("ZARN_DEPLOYMENT_SERVICE_CHART_REPO", std::nullopt);
  ScopedEnv refresh("ZARN_DEPLOYMENT_HELM_REPO_REFRESH_SECONDS", std::nullopt);
  auto s = NewHelmApiService(fakes_.Env());
  testing::LogCapture log;
  ASSERT_TRUE(Repo(*s).has_value());
  ASSERT_EQ(fakes_.loaded_with.size(), 1u);
  EXPECT_EQ(fakes_.loaded_with[0].repo_url,
            "https://artifactory.local/artifactory/helm-virtual-zarn");
  EXPECT_EQ(fakes_.loaded_with[0].username, "");
  EXPECT_EQ(s->RepoKeyInUse()->registry_base_url, "https://artifactory.local/artifactory/");
  EXPECT_NE(log.text.find("Using a direct repo URL"), std::string::npos);
  EXPECT_NE(log.text.find("Helm repo refreshed. It took: 0s. Repo has: 0 charts"),
            std::string::npos)
      << log.text;

  fakes_.now += 300s;  // not after the refresh time yet
  ASSERT_TRUE(Repo(*s).has_value());
  EXPECT_EQ(fakes_.loads, 1);
  // Now 301 s after the first load, which is past the refresh time at 300 s, so the second load
  // happens.
  fakes_.now += 1s;
  ASSERT_TRUE(Repo(*s).has_value());
  EXPECT_EQ(fakes_.loads, 2);
  EXPECT_EQ(fakes_.key_calls, 0);
}

// With a 60 s interval, loads are tried at 0 s (succeeds), 61 s (fails) and again at 61 s
// (unchanged). The last one sets the next refresh to 121 s, so the call at 91 s loads nothing and
// the count stays at 3.
TEST_F(HelmApiServiceTest, FailedOrUnchangedLoadsKeepTheIndex) {
  ScopedEnv refresh("ZARN_DEPLOYMENT_HELM_REPO_REFRESH_SECONDS", "60");
  auto s = NewHelmApiService(fakes_.Env());
  auto first = Repo(*s);
  ASSERT_TRUE(first.has_value());

  fakes_.now += 61s;
  fakes_.load_fails = true;
  auto failed = Repo(*s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(GetMessage(failed.error()), "failed to get the repo state");
  // The refresh time did not move: the next call tries again.
  fakes_.load_fails = false;
  fakes_.unchanged = true;
  testing::LogCapture log;
  auto again = Repo(*s);
  ASSERT_TRUE(again.has_value());
  // The same object as at the start: the fake returns what the service passed as previous, so the
  // failed load in between did not drop the old index.
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(fakes_.loads, 3);
  EXPECT_NE(log.text.find("Helm repo unchanged."), std::string::npos) << log.text;
  // An unchanged index moves the refresh time on like a download.
  fakes_.now += 30s;
  ASSERT_TRUE(Repo(*s).has_value());
  EXPECT_EQ(fakes_.loads, 3);
}

TEST_F(HelmApiServiceTest, RefreshIntervalOfZeroReloadsOnEveryCall) {
  ScopedEnv refresh("ZARN_DEPLOYMENT_HELM_REPO_REFRESH_SECONDS", "0");
  auto s = NewHelmApiService(fakes_.Env());
  // The clock stands still here, so all three loads fall on the same instant, which a strict
  // "later than the refresh time" check would not allow by itself.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Repo(*s).has_value());
  EXPECT_EQ(fakes_.loads, 3);
}

// Switches the service to gatekeeper mode and points it at three files in a directory named after
// the process id, which keeps parallel test processes apart. The paths are set while the members
// are constructed, the files appear in SetUp, and both precede the service that a test body
// creates.
class GatekeeperModeTest : public HelmApiServiceTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_);
    for (const char* f : {"cert.pem", "key.pem", "bundle.crt"}) {
      // The fake gatekeeper compares the certificate text with "CERT"; the contents of the other
      // two files are not checked.
      std::ofstream(dir_ / f) << (std::string(f) == "cert.pem" ? "CERT" : "X");
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string File(const char* f) { return (dir_ / f).string(); }

  // Before the settings that name files in it.
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("gk-mode-" + std::to_string(::getpid()));
  ScopedEnv gk_{"ZARN_DEPLOYMENT_SERVICE_USE_GATEKEEPER", "true"};
  ScopedEnv url_{"ZARN_DEPLOYMENT_SERVICE_GATEKEEPER_URL", "https://gk.example/"};
  ScopedEnv refresh_{"ZARN_DEPLOYMENT_HELM_REPO_REFRESH_SECONDS", std::nullopt};
  ScopedEnv cert_{"ZARN_DEPLOYMENT_ONLINE_CERT", File("cert.pem")};
  ScopedEnv key_{"ZARN_DEPLOYMENT_ONLINE_CERT_KEY", File("key.pem")};
  ScopedEnv bundle_{"ZARN_DEPLOYMENT_ONLINE_CERT_INTERMEDIARIES", File("bundle.crt")};
};

TEST_F(GatekeeperModeTest, RenewsTheKeyDuringItsLastRefreshInterval) {
  auto s = NewHelmApiService(fakes_.Env());
  ASSERT_TRUE(Repo(*s).has_value());
  EXPECT_EQ(fakes_.key_calls, 1);
  EXPECT_EQ(fakes_.loaded_with.back().repo_url, "https://gk.example/artifactory/helm-virtual-zarn");
  EXPECT_EQ(fakes_.loaded_with.back().username, "u");
  EXPECT_EQ(s->RepoKeyInUse()->registry_base_url, "");  // no fallback in gatekeeper mode

  // The key expires at 3600 s. At 3299 s, adding the 300 s interval gives 3599, so it is kept; at
  // 3301 s the sum is 3601 and a new key is fetched.
  fakes_.now += 3299s;
  ASSERT_TRUE(Repo(*s).has_value());
  EXPECT_EQ(fakes_.key_calls, 1);
  fakes_.now += 2s;  // now + 300 s is past the expiry
  ASSERT_TRUE(Repo(*s).has_value());
  EXPECT_EQ(fakes_.key_calls, 2);

  // A short-lived key is renewed on every access; a huge one never overflows the expiry.
  fakes_.expires_in = 100;
  // The clock reaches 7301 s, past the second key's expiry at 6901 s. The replacement lasts 100 s,
  // less than the 300 s margin, so the very next call renews again: calls 3 and 4.
  fakes_.now += 4000s;
  ASSERT_TRUE(Repo(*s).has_value());
  ASSERT_TRUE(Repo(*s).has_value());
  EXPECT_EQ(fakes_.key_calls, 4);
  fakes_.expires_in = std::numeric_limits<uint64_t>::max();
  // The stored short-lived key forces call 5, which brings the huge lifetime. Had the expiry
  // wrapped into the past, the call 50 years later would fetch a sixth key.
  ASSERT_TRUE(Repo(*s).has_value());
  fakes_.now += 24h * 365 * 50;
  ASSERT_TRUE(Repo(*s).has_value());
  EXPECT_EQ(fakes_.key_calls, 5);
}

TEST_F(GatekeeperModeTest, FailuresKeepTheStoredCredentials) {
  struct Case {
    std::string name;
    std::string variable;
    std::optional<std::string> value;
    std::string message;
  };
  std::vector<Case> cases = {
      {"certificate missing", "ZARN_DEPLOYMENT_ONLINE_CERT", "/nonexistent/cert.pem",
       "error reading the online certificate file"},
      {"key missing", "ZARN_DEPLOYMENT_ONLINE_CERT_KEY", "/nonexistent/key.pem",
       "error reading the online certificate-key file"},
      {"bundle missing", "ZARN_DEPLOYMENT_ONLINE_CERT_INTERMEDIARIES", "/nonexistent/b.crt",
       "error reading the online certificate intermediaries file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces one of the fixture's paths for this round only. The service is new in each round
    // and holds no key yet, so an empty RepoKeyInUse afterwards shows that the failed read stored
    // nothing.
    ScopedEnv bad(c.variable, c.value);
    auto s = NewHelmApiService(fakes_.Env());
    auto repo = Repo(*s);
    ASSERT_FALSE(repo.has_value());
    EXPECT_EQ(GetMessage(repo.error()), c.message);
    EXPECT_FALSE(s->RepoKeyInUse().has_value());
  }
}

}  // namespace
}  // namespace zarn::deployment
