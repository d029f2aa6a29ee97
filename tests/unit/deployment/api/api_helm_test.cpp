/*
 * Drives the helm HTTP API from end to end: raw requests go over a socket to a test server,
 * through the router and the controllers, into a service whose cluster, repository and container
 * runtime are fakes from FakeEnv. The fixture's helpers record the answers, and a test closes with
 * answers_.Check() to hold them against the API document. The start-up test builds its own
 * service, router and server, because it needs a reload that it can hold back.
 */
#include "deployment/api/api_helm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "deployment/api/api_default.h"
#include "support/api_description.h"
#include "support/scoped_env.h"
#include "support/source.h"
#include "unit/platform/http/http_test_util.h"

namespace zarn::deployment {
namespace {

using testing::Exchange;
using testing::MultipartRequest;
using testing::Part;

// A runtime that holds two images.
class TwoImages : public ContainerDaemon {
 public:
  // The image route must list these two names in this order.
  Result<std::vector<ContainerImageDaemon>> GetImages() override {
    return std::vector<ContainerImageDaemon>{{"a:1"}, {"b:2"}};
  }
  // Succeeds without doing anything, as do the calls below; the tests here look only at GetImages.
  Result<std::string> ImportDockerArchiveImage(const std::string&) override { return ""; }
  Result<std::string> PullImage(const std::string&, const std::optional<RegistryAuth>&) override {
    return "";
  }
  Result<void> TagImage(const std::string&, const std::string&) override { return {}; }
  Result<std::string> ImportOciImage(const std::string&, const std::string&) override { return ""; }
};

// The outside world of the service: an empty cluster, a repository with an empty index.
ServiceEnv FakeEnv() {
  ServiceEnv env;
  env.read_cluster = [] { return Result<HelmCluster>(HelmCluster{}); };
  env.load_repo =
      [](const HelmChartPathOptions& options,
         const std::shared_ptr<const HelmRepo>&) -> Result<std::shared_ptr<const HelmRepo>> {
    // Filled while still non-const, because makeRepoChartDeployments changes the object, and only
    // then handed out as a shared const repository.
    auto repo = std::make_shared<HelmRepo>(helm::HelmRepoPaths{}, options);
    // An index without charts, set before the deployments are made from it, is why chart lookups
    // in these tests end in 404.
    repo->repo_index = helm::IndexFile{};
    ZARN_TRY(repo->makeRepoChartDeployments());
    return std::shared_ptr<const HelmRepo>(repo);
  };
  env.new_daemon = [](const std::string& runtime) -> Result<std::unique_ptr<ContainerDaemon>> {
    // Any name but "docker" fails the creation; ImagesWaitForTheRuntimeSetting relies on this.
    if (runtime != "docker") return std::unexpected(New("unknown container runtime"));
    return std::make_unique<TwoImages>();
  };
  // reload is left unset, and image requests in the fixture's tests work without waiting for a
  // start-up. The start-up test sets its own.
  return env;
}

class HelmApiControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = NewHelmApiService(FakeEnv());
    helm_ = NewHelmApiController(*service_);
    default_ = NewDefaultApiController(default_service_);
    // The router gets bare pointers, so the controllers must exist before it and outlive it.
    router_ = NewRouter({default_.get(), helm_.get()});
    server_ = std::make_unique<testing::TestServer>(
        [this](http::ResponseWriter& w, http::Request& r) { router_->Serve(w, r); });
  }

  // Sends a request and keeps the answer for the check against the API document.
  testing::RawResponse Send(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    // The request is written out by hand so that the path travels exactly as given, with "%2F" or
    // "%00" still encoded. An empty body is announced with a Content-Length of 0.
    std::string request = method + " " + path +
                          " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    return Record(method, path, Exchange(server_->port(), request));
  }
  testing::RawResponse SendForm(const std::string& path, const std::vector<Part>& parts) {
    return Record("POST", path, Exchange(server_->port(), MultipartRequest(path, parts)));
  }
  testing::RawResponse Record(const std::string& method, const std::string& path,
                              testing::RawResponse r) {
    // What passes through here counts in the next answers_.Check(); a request sent with Exchange
    // directly does not.
    answers_.Record(method, path, r.status, r.body);
    return r;
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // server goes before the router its callback uses, the router before the controllers, and the
  // controllers before their services.
  DefaultApiService default_service_;
  std::unique_ptr<HelmApiService> service_;
  std::unique_ptr<HelmApiController> helm_;
  std::unique_ptr<DefaultApiController> default_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<testing::TestServer> server_;
  testing::ApiAnswers answers_;
};

TEST_F(HelmApiControllerTest, EveryRegisteredRouteIsDocumented) {
  std::string lines;
  // The lines come from the controllers' own route tables, so a newly registered route is checked
  // without a change here.
  for (const Router* c : std::vector<const Router*>{default_.get(), helm_.get()}) {
    for (const Route& r : c->Routes()) lines += r.method + " " + r.pattern + "\n";
  }
  EXPECT_EQ(testing::CheckApiDescription("routes", lines), 0) << lines;
}

TEST_F(HelmApiControllerTest, QueryRoutesAnswerAsDocumented) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string answer;  // the whole body, or for errors the summary
  };
  const std::string upgrades = "/api/v2/helm/cluster/operations/get-upgrades";
  // An empty body and a JSON null both count as an empty request. Decoding ends with the first
  // JSON value, so the " [" after it does no harm, and the unknown key "x" is ignored. The key
  // named "null" is a real one: it takes true, while the string "yes" is refused with 400.
  std::vector<Case> cases = {
      {"upgrades, empty body", "POST", upgrades, "", 200, "{}\n"},
      {"upgrades, null body", "POST", upgrades, "null", 200, "{}\n"},
      {"upgrades, unknown keys and trailing text", "POST", upgrades, R"({"x":1,"null":true} [)",
       200, "{}\n"},
      {"upgrades, open brace", "POST", upgrades, "{", 400, "json body error"},
      {"upgrades, wrong kind", "POST", upgrades, R"({"null":"yes"})", 400, "json body error"},
      {"releases of an empty cluster", "GET", "/api/v2/helm/cluster/releases", "", 200, "[]\n"},
      {"dry-run delete of no release", "POST",
       "/api/v2/helm/cluster/releases/ghost/operations/delete-dry-run", "", 404,
       "helm release not found"},
      {"delete of no release", "POST", "/api/v2/helm/cluster/releases/ghost/operations/delete", "",
       404, "helm release not found"},
      {"images of the runtime", "GET", "/api/v2/helm/container/daemon/images", "", 200,
       R"([{"name":"a:1"},{"name":"b:2"}])"
       "\n"},
      {"chart not in the repository", "GET", "/api/v2/helm/repo/charts/nope/deployment", "", 404,
       "chart not found in repository"},
      {"chart version not in the repository", "GET",
       "/api/v2/helm/repo/charts/nope/1.0.0/deployment", "", 404, "chart not found in repository"},
      {"get-deployment with a JSON body", "POST",
       "/api/v2/helm/repo/charts/operations/get-deployment", "{}", 400, "parse form error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A success is compared byte for byte, including the newline that ends the body; of an error
    // only the summary is compared, since the rest may hold technical text.
    if (c.status < 300) {
      EXPECT_EQ(r.body, c.answer);
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=UTF-8");
    } else {
      EXPECT_EQ(nlohmann::json::parse(r.body).value("summary", ""), c.answer) << r.body;
    }
  }

  const std::string query = "/api/v2/helm/repo/charts/operations/get-deployment";
  // A form without parts is a valid question with an empty answer, in which the lists appear as []
  // and are not null or left out.
  auto empty = SendForm(query, {});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body,
            R"({"isResolved":true,"charts":[],"dependencyCharts":[],"missingRequires":[],)"
            R"("brokenReleases":[]})"
            "\n");
  // An array is valid JSON but does not decode into the options, so the request is at fault and
  // the status is 400.
  auto bad_options = SendForm(query, {{"options", "", "[]"}});
  EXPECT_EQ(bad_options.status, 400);
  EXPECT_NE(bad_options.body.find("json parse form error"), std::string::npos);
  auto bad_chart = SendForm(query, {{"localCharts", "x.tgz", "not a chart"}});
  // The archive loader's failure carries no status of its own.
  EXPECT_EQ(bad_chart.status, 500) << bad_chart.body;
  EXPECT_NE(bad_chart.body.find("failed to load a form file chart"), std::string::npos);
  // A chart reference with one part too many is answered as not found, not as a malformed form.
  auto missing = SendForm(query, {{"charts", "", "nope/1.0/extra"}});
  EXPECT_EQ(missing.status, 404);

  EXPECT_EQ(answers_.Check(), 0) << answers_.text();
}

TEST_F(HelmApiControllerTest, OddFormsAndPathVariables) {
  const std::string query = "/api/v2/helm/repo/charts/operations/get-deployment";
  // Fields that the route does not know are skipped, and their number alone must not get the form
  // refused.
  std::vector<Part> many(10'000, Part{"other", "", "x"});
  auto r = SendForm(query, many);
  EXPECT_EQ(r.status, 200) << r.body;
  // Parts without a field name are skipped as well, even the one that brings a file name.
  r = SendForm(query, {{"", "", "no name"}, {"", "f.tgz", "no name either"}});
  EXPECT_EQ(r.status, 200) << r.body;

  // A body that ends inside its closing boundary.
  std::string body = testing::MultipartBody("XyZb0undary", {{"charts", "", "app"}});
  // The closing "--XyZb0undary--" is 15 characters long, so dropping 10 cuts into it.
  // Content-Length is taken after the cut: the HTTP request is complete and only the form inside
  // it is not.
  body.resize(body.size() - 10);
  auto cut =
      Exchange(server_->port(), "POST " + query +
                                    " HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; "
                                    "boundary=XyZb0undary\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(cut.status, 400) << cut.body;
  EXPECT_NE(cut.body.find("parse form error"), std::string::npos);

  // A decoded "/" in a release name matches no route; a NUL names no release.
  auto slash = Send("POST", "/api/v2/helm/cluster/releases/a%2Fb/operations/delete-dry-run");
  EXPECT_EQ(slash.status, 404);
  EXPECT_EQ(slash.body, "404 page not found\n");
  // This also drops the form answers recorded above, so the Check() at the end covers only the
  // request that follows.
  answers_.Clear();  // the plain-text answer is the router's, outside the description
  auto nul = Send("POST", "/api/v2/helm/cluster/releases/a%00b/operations/delete-dry-run");
  EXPECT_EQ(nul.status, 404);
  EXPECT_NE(nul.body.find("helm release not found"), std::string::npos);

  EXPECT_EQ(answers_.Check(), 0) << answers_.text();
}

// The start-up reload held until the test lets it go, then failing or not.
TEST(HelmApiStartupTest, StagingChecksAnswerByTheStartUpStatus) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed reload" : "reload");
    std::promise<void> release;
    // A shared_future can be copied into the reload lambda; a plain future could only be moved.
    std::shared_future<void> released = release.get_future().share();
    ServiceEnv env = FakeEnv();
    env.reload = [released, fails]() -> Result<void> {
      // Holds the reload until release.set_value() below. NewHelmApiService has to return
      // meanwhile, so the service must run the reload on another thread than the one that creates
      // it.
      released.wait();
      if (fails) return std::unexpected(Wrap(PlainError("bad json"), "failed to load the charts"));
      return {};
    };
    auto service = NewHelmApiService(env);
    auto controller = NewHelmApiController(*service);
    auto router = NewRouter({controller.get()});
    testing::TestServer server(
        [&](http::ResponseWriter& w, http::Request& r) { router->Serve(w, r); });
    auto get = [&](const std::string& path) {
      return Exchange(server.port(), "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    };

    // While the reload is held, the image route answers 429 because it depends on the staging
    // area. Listing releases does not, and works throughout.
    auto busy = get("/api/v2/helm/container/daemon/images");
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(nlohmann::json::parse(busy.body)["summary"],
              "staging area initialization is in progress");
    EXPECT_EQ(get("/api/v2/helm/cluster/releases").status, 200);

    // The checks above are EXPECTs, which carry on after a failure, so this line is reached and
    // the reload is not left waiting.
    release.set_value();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The status changes on another thread, so it is polled. After ten seconds the loop gives up,
    // and a reload that hangs then fails the checks below instead of blocking the run.
    while (service->InitStatus().status != kInitStatusFinished &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto after = get("/api/v2/helm/container/daemon/images");
    if (fails) {
      EXPECT_EQ(after.status, 500);
      // Only the user message given to Wrap appears here; "bad json" comes from a PlainError and
      // is left out.
      EXPECT_EQ(nlohmann::json::parse(after.body)["error"],
                "failed to initialize staging area: failed to load the charts");
    } else {
      EXPECT_EQ(after.status, 200);
    }
    // A failed reload must not take down the routes that do without the staging area.
    EXPECT_EQ(get("/api/v2/helm/cluster/releases").status, 200);
  }
}

TEST_F(HelmApiControllerTest, ImagesWaitForTheRuntimeSetting) {
  // FakeEnv's new_daemon refuses this name, so the first request fails when the runtime is
  // created.
  testing::ScopedEnv runtime("ZARN_DEPLOYMENT_SERVICE_CONTAINER_RUNTIME", "podman");
  auto r = Send("GET", "/api/v2/helm/container/daemon/images");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("unknown container runtime"), std::string::npos);
  // A failed creation is not kept: the corrected setting is read on the next call.
  testing::ScopedEnv fixed("ZARN_DEPLOYMENT_SERVICE_CONTAINER_RUNTIME", "docker");
  EXPECT_EQ(Send("GET", "/api/v2/helm/container/daemon/images").status, 200);
}

}  // namespace
}  // namespace zarn::deployment
