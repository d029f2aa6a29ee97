// The query routes under many clients at once, through the router and the HTTP server: every
// answer is the one the same request gets alone, and every request is logged once.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "concurrency/run_together.h"
#include "concurrency/service_fakes.h"
#include "deployment/api/api_default.h"
#include "deployment/api/api_helm.h"
#include "support/scoped_env.h"
#include "support/source.h"
#include "unit/platform/http/http_test_util.h"

namespace zarn::deployment {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawResponse;
using testing::RunTogether;
using testing::ScopedEnv;

// Counts the request log's lines by route name while it lives. Handlers log after they have
// answered, so a client may hold its answer before the line is written: WaitFor waits for them.
class RequestLog {
 public:
  RequestLog() {
    zarn::log::SetSink([this](std::string_view line) {
      // "<date> <time> <method> <target> <route> <elapsed> <status> Error: <error>"
      std::vector<std::string_view> fields;
      while (!line.empty() && fields.size() < 5) {
        size_t space = line.find(' ');
        fields.push_back(line.substr(0, space));
        line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
      }
      if (fields.size() < 5 || !routeURLs().contains(fields[4])) return;
      std::lock_guard<std::mutex> lock(mu_);
      ++counts_[std::string(fields[4])];
      cv_.notify_all();
    });
  }
  ~RequestLog() { zarn::log::SetSink({}); }
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // The counts once they reach `total` lines, or as they are at the deadline.
  std::map<std::string, int> WaitFor(int total, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] {
      int n = 0;
      for (const auto& [route, count] : counts_) n += count;
      return n >= total;
    });
    return counts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;  // guarded by mu_
};

std::string Plain(const std::string& method, const std::string& path,
                  const std::string& body = "") {
  return method + " " + path +
         " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// A chart to upload: no deployment metadata, one image.
std::string LocalChartArchive() {
  testing::TempDir dir;
  testing::WriteTgz(dir / "local.tgz", ChartFiles("local", "1.0.0"));
  return testing::ReadFile(dir / "local.tgz");
}

class HelmApiConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = NewHelmApiService(fakes_.Env());
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return service_->InitStatus().status == kInitStatusFinished; }, 10s));
    helm_ = NewHelmApiController(*service_);
    default_ = NewDefaultApiController(default_service_);
    router_ = NewRouter({default_.get(), helm_.get()});
    server_ = std::make_unique<testing::TestServer>(
        [this](http::ResponseWriter& w, http::Request& r) { router_->Serve(w, r); });
  }

  ScopedEnv gatekeeper_{"ZARN_DEPLOYMENT_SERVICE_USE_GATEKEEPER", std::nullopt};
  ScopedEnv repo_name_{"ZARN_DEPLOYMENT_SERVICE_CHART_REPO", std::nullopt};
  ScopedEnv direct_url_{"ZARN_DEPLOYMENT_SERVICE_DIRECT_ARTIFACTORY_URL", std::nullopt};
  ScopedEnv refresh_{"ZARN_DEPLOYMENT_HELM_REPO_REFRESH_SECONDS", std::nullopt};
  ServiceFakes fakes_{false};
  RequestLog log_;  // outlives the server, whose request threads write to it
  std::unique_ptr<HelmApiService> service_;
  DefaultApiService default_service_;
  std::unique_ptr<HelmApiController> helm_;
  std::unique_ptr<DefaultApiController> default_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(HelmApiConcurrencyTest, QueryRoutesAnswerManyClientsAsTheyAnswerOne) {
  struct Case {
    std::string name;
    std::string request;
    std::string route;  // the route name logged; empty for requests that are not logged
    int status;
    std::vector<std::string> contains;  // pieces of the answer's body
  };
  const std::string get_deployment = "/api/v2/helm/repo/charts/operations/get-deployment";
  const std::vector<Case> cases = {
      {"index", Plain("GET", "/api/v2/"), "", 200, {"\"index\""}},
      {"unknown path", Plain("GET", "/api/v2/nothing/here"), "", 404, {}},
      {"upgrades",
       Plain("POST", "/api/v2/helm/cluster/operations/get-upgrades"),
       "HelmClusterGetUpgrades",
       200,
       {R"("chartName":"app","chartVersion":"1.1.0")"}},
      {"upgrades, broken body",
       Plain("POST", "/api/v2/helm/cluster/operations/get-upgrades", "{"),
       "HelmClusterGetUpgrades",
       400,
       {"json body error"}},
      {"releases",
       Plain("GET", "/api/v2/helm/cluster/releases"),
       "HelmClusterReleasesGet",
       200,
       {R"("name":"app","namespace":"app")", R"("name":"db","namespace":"db")"}},
      {"dry-run delete",
       Plain("POST", "/api/v2/helm/cluster/releases/db/operations/delete-dry-run"),
       "HelmClusterReleaseDeleteDryRun",
       200,
       {R"("name":"app","namespace":"app")"}},
      {"delete that breaks a release",
       Plain("POST", "/api/v2/helm/cluster/releases/db/operations/delete"),
       "HelmClusterReleaseDelete",
       422,
       {"delete breaks existing helm releases"}},
      {"delete of no release",
       Plain("POST", "/api/v2/helm/cluster/releases/ghost/operations/delete"),
       "HelmClusterReleaseDelete",
       404,
       {"helm release not found"}},
      {"delete with dependents of no release",
       Plain("POST", "/api/v2/helm/cluster/releases/ghost/operations/delete-with-dependents"),
       "HelmClusterReleaseDeleteWithDependents",
       404,
       {"helm release not found"}},
      {"images",
       Plain("GET", "/api/v2/helm/container/daemon/images"),
       "HelmContainerDaemonImagesGet",
       200,
       {R"([{"name":"a:1"},{"name":"b:2"}])"}},
      {"chart",
       Plain("GET", "/api/v2/helm/repo/charts/app/deployment"),
       "HelmRepoChartGetDeployment",
       200,
       {R"("chartVersion":"1.1.0")"}},
      {"chart version",
       Plain("GET", "/api/v2/helm/repo/charts/app/1.0.0/deployment"),
       "HelmRepoChartGetDeploymentVersion",
       200,
       {R"("chartVersion":"1.0.0")"}},
      {"chart not in the repository",
       Plain("GET", "/api/v2/helm/repo/charts/nope/deployment"),
       "HelmRepoChartGetDeployment",
       404,
       {"chart not found in repository"}},
      {"get-deployment of an upload and a repository chart",
       testing::MultipartRequest(get_deployment, {{"localCharts", "local.tgz", LocalChartArchive()},
                                                  {"charts", "", "app"}}),
       "HelmRepoChartsGetDeployment",
       200,
       {R"("images":["registry.example/local:1.0.0"])",
        R"("images":["registry.example/app:1.1.0"])", R"("images":["registry.example/db:1.0.0"])"}},
      {"get-deployment with a broken upload",
       testing::MultipartRequest(get_deployment, {{"localCharts", "x.tgz", "not a chart"}}),
       "HelmRepoChartsGetDeployment",
       500,
       {"failed to load a form file chart"}},
  };

  // Each request alone first: the answers the concurrent ones must equal.
  std::vector<RawResponse> alone;
  std::map<std::string, int> logged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alone.push_back(testing::Exchange(server_->port(), c.request));
    EXPECT_EQ(alone.back().status, c.status) << alone.back().body;
    for (const std::string& piece : c.contains) {
      EXPECT_NE(alone.back().body.find(piece), std::string::npos) << alone.back().body;
    }
    if (!c.route.empty()) ++logged[c.route];
  }

  // Then many clients, half of them on one kept-alive connection each, the others on a new
  // connection per request, each starting at another row.
  constexpr int kClients = 8, kRounds = 6;
  std::vector<std::vector<std::string>> wrong(kClients);
  RunTogether(kClients, 300s, [&](int client) {
    std::unique_ptr<RawConnection> kept;
    if (client % 2 == 0) kept = std::make_unique<RawConnection>(server_->port());
    for (int round = 0; round < kRounds; ++round) {
      for (size_t i = 0; i < cases.size(); ++i) {
        size_t row = (i + client) % cases.size();
        RawResponse got;
        if (kept) {
          if (!kept->Send(cases[row].request)) {
            wrong[client].push_back(cases[row].name + ": the server stopped reading");
            return;
          }
          got = kept->Read();
        } else {
          got = testing::Exchange(server_->port(), cases[row].request);
        }
        if (got.status != alone[row].status || got.body != alone[row].body) {
          wrong[client].push_back(cases[row].name + ": " + std::to_string(got.status) + " " +
                                  got.body);
        }
      }
    }
  });
  for (int client = 0; client < kClients; ++client) {
    SCOPED_TRACE("client " + std::to_string(client));
    EXPECT_TRUE(wrong[client].empty())
        << wrong[client].size() << " wrong answers, first: " << wrong[client][0];
  }

  // Every logged request logged once.
  int total = 0;
  for (auto& [route, count] : logged) total += (count *= 1 + kClients * kRounds);
  EXPECT_EQ(log_.WaitFor(total, 30s), logged);
  // The index was loaded once and the runtime made once for all of them.
  EXPECT_EQ(fakes_.repository.loads(), 1);
  EXPECT_EQ(fakes_.daemons_made.calls(), 1);
}

}  // namespace
}  // namespace zarn::deployment
