/*
 * Tests the router as it is joined from controllers: which requests it answers, with which status,
 * and which of them leave a log line. The fixture collects log lines in a vector and serves
 * requests built in memory, without a socket. Other tests look at Logger alone, at the route table
 * as a whole and at the abort for an unknown name. The log sink is global, so a test that sets it
 * must reset it before its captured variables go away.
 */
#include "deployment/api/routers.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/log.h"
#include "deployment/api/api_default.h"
#include "deployment/api/api_helm.h"
#include "deployment/api/response.h"
#include "platform/http/response_recorder.h"

namespace zarn::deployment {
namespace {

// The Helm controller with stand-in rows, so that its logging choices can be watched.
class TestHelmController : public HelmApiController {
 public:
  explicit TestHelmController(HelmApiService& service) : HelmApiController(service) {}
  // Just the routes are replaced: EnableLogger stays the inherited one, and these handlers do not
  // call the service.
  deployment::Routes Routes() const override {
    auto ok = [](http::ResponseWriter& w, http::Request&) {
      return std::pair<int, Error>(EncodeJSONResponse(w, "ok"), {});
    };
    return {
        NewRoute("HelmClusterStagingGet", "GET", ok),
        NewRoute("HelmClusterStagingDeployGetStatus", "GET", ok),
        NewRoute("HelmClusterStagingDeployDisplayMessagesGet", "GET", ok),
        NewRoute("HelmClusterReleaseDelete", "POST",
                 [](http::ResponseWriter& w, http::Request& r) {
                   // The release name is added as an internal detail, so the log line ends in
                   // "(r1)" after the message.
                   return EncodeJSONResponseError(
                       w, WithStatusNotFound(
                              WithInternal(New("helm release not found"), r.Var("releaseName"))));
                 }),
    };
  }
};

class RoutersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this, so TearDown has to remove it before the fixture is destroyed. Each
    // line is copied, because the view need not outlive the call.
    log::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
    service_ = NewHelmApiService();
    helm_ = std::make_unique<TestHelmController>(*service_);
    default_ = NewDefaultApiController(default_service_);
    // The router gets plain pointers; the fixture keeps ownership of the controllers, which are
    // declared before router_ and so outlive it.
    router_ = NewRouter({default_.get(), helm_.get()});
  }
  void TearDown() override { log::SetSink(nullptr); }

  http::ResponseRecorder Serve(const std::string& method, const std::string& target) {
    auto r = http::Request::Make(method, target, {}, nullptr);
    EXPECT_TRUE(r);
    http::ResponseRecorder w;
    router_->Serve(w, **r);
    return w;
  }

  std::vector<std::string> lines_;
  DefaultApiService default_service_;
  std::unique_ptr<HelmApiService> service_;
  std::unique_ptr<TestHelmController> helm_;
  std::unique_ptr<DefaultApiController> default_;
  std::unique_ptr<http::Router> router_;
};

TEST_F(RoutersTest, RequestLogLines) {
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  // Accepts durations such as 12µs or 1.5ms.
  const std::string elapsed = R"((\d+(\.\d+)?(ns|µs|ms|s)|0s))";
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string line;  // regular expression of the one line expected, "" for none
  };
  // The target is logged as it was sent, so %41 is not decoded to A, and a request without an
  // error logs "<nil>". The two polled routes and the index answer 200 but have logging off. The
  // last three requests, with a wrong method, an unknown path and a trailing slash, are answered
  // without a route's handler and leave no line.
  std::vector<Case> cases = {
      {"GET", "/api/v2/helm/cluster/staging?x=%41", 200,
       stamp + R"(GET /api/v2/helm/cluster/staging\?x=%41 HelmClusterStagingGet )" + elapsed +
           R"( 200 Error: <nil>\n)"},
      {"POST", "/api/v2/helm/cluster/releases/r1/operations/delete", 404,
       stamp +
           R"(POST /api/v2/helm/cluster/releases/r1/operations/delete HelmClusterReleaseDelete )" +
           elapsed + R"( 404 Error: helm release not found \(r1\)\n)"},
      {"GET", "/api/v2/helm/cluster/staging/operations/deploy/status", 200, ""},
      {"GET", "/api/v2/helm/cluster/staging/deploy/display-messages", 200, ""},
      {"GET", "/api/v2/", 200, ""},
      {"DELETE", "/api/v2/helm/cluster/staging/deploy/display-messages", 405, ""},
      {"GET", "/api/v2/helm/nothing", 404, ""},
      {"GET", "/api/v2/helm/cluster/staging/", 301, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The vector is shared by all cases; without this, lines of an earlier request would count for
    // the next one.
    lines_.clear();
    EXPECT_EQ(Serve(c.method, c.target).status(), c.status);
    if (c.line.empty()) {
      // The streamed front() is evaluated only when the expectation fails, which means that there
      // is a line to show.
      EXPECT_TRUE(lines_.empty()) << lines_.front();
    } else {
      ASSERT_EQ(lines_.size(), 1u);
      // regex_match must cover the whole line, including its final newline.
      EXPECT_TRUE(std::regex_match(lines_[0], std::regex(c.line))) << lines_[0];
    }
  }
}

TEST_F(RoutersTest, IndexAnswersTheJSONString) {
  auto w = Serve("GET", "/api/v2/");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "\"index\"\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json; charset=UTF-8");
}

TEST(LoggerTest, WritesTheLineAfterTheAnswerAndPassesResultsOn) {
  http::ResponseRecorder w;
  // Differs from both an empty body and the answer, so a failure tells whether no line was written
  // or whether it came too early.
  std::string body_at_log_time = "<no line>";
  log::SetSink([&](std::string_view) { body_at_log_time = w.body(); });
  Error failure = New("failed");
  HandlerFunc logged = Logger(
      [&](http::ResponseWriter& out, http::Request&) {
        out.Write("answer");
        return std::pair<int, Error>(418, failure);
      },
      "Name");
  auto r = http::Request::Make("GET", "/x", {}, nullptr);
  auto [status, err] = logged(w, **r);
  // Must come before the end of the test, since the sink refers to local variables.
  log::SetSink(nullptr);
  EXPECT_EQ(status, 418);
  EXPECT_TRUE(err.Is(failure));
  EXPECT_EQ(body_at_log_time, "answer");
}

TEST(RouteTableTest, NamesPatternsAndLogging) {
  const auto& urls = routeURLs();
  // Adding or removing a route changes this number, so it has to be kept in step with the table.
  EXPECT_EQ(urls.size(), 21u);
  http::Router router;
  for (const auto& [name, pattern] : urls) {
    // Handle reports whether it accepts a pattern; the handler does nothing, as no request is
    // served here.
    EXPECT_TRUE(router.Handle("GET", pattern, name, [](http::ResponseWriter&, http::Request&) {}))
        << name;
  }
  EXPECT_EQ(RouteURL("HelmClusterStagingImageGet"), "/api/v2/helm/cluster/staging/images/{id}");

  auto service = NewHelmApiService();
  HelmApiController helm(*service);
  for (const auto& [name, pattern] : urls) {
    // The only two names for which the Helm controller turns logging off; any other name in the
    // table must log.
    bool polled = name == "HelmClusterStagingDeployGetStatus" ||
                  name == "HelmClusterStagingDeployDisplayMessagesGet";
    EXPECT_EQ(helm.EnableLogger(name), !polled) << name;
  }
  DefaultApiService default_service;
  EXPECT_FALSE(NewDefaultApiController(default_service)->EnableLogger("GetIndex"));
}

TEST(RouteTableDeathTest, UnknownRouteNameStopsTheProcess) {
  // The call runs in a child process, whose error output is matched against the text, so the test
  // process itself survives.
  EXPECT_DEATH(RouteURL("HelmClusterStagingNothing"),
               "Invalid route name: HelmClusterStagingNothing");
}

}  // namespace
}  // namespace zarn::deployment
