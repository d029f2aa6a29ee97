// The service binary, started as a process on a free loopback port.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/api_description.h"
#include "support/fixture.h"
#include "support/gatekeeper.h"
#include "support/kube_cluster.h"
#include "support/kube_emulator.h"
#include "support/nginx.h"
#include "support/pki.h"
#include "support/process.h"
#include "support/source.h"
#include "unit/platform/http/http_test_util.h"

namespace zarn {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;

// The service as a child process with its standard error in a file. Stopped by its process id.
class ServiceProcess {
 public:
  // A missing binary or a failed start is reported with ADD_FAILURE, because the ASSERT macros
  // return from the function and cannot be used in a constructor. The object then exists without a
  // started child, so a test has to check WaitReady before it sends requests.
  ServiceProcess(const std::string& listen_address, const std::filesystem::path& stderr_path,
                 std::vector<std::string> env = {}) {
    std::string binary = testing::BinaryPath("bin/zarn-deployment-service");
    if (!std::filesystem::exists(binary)) {
      ADD_FAILURE() << binary << " is missing; build the zarn-deployment-service target";
      return;
    }
    testing::ChildOptions options;
    options.env = std::move(env);
    // The listen address goes in after the caller's variables, so a test passes only the settings
    // that are special to it.
    options.env.push_back("ZARN_DEPLOYMENT_SERVICE_LISTEN_ADDRESS=" + listen_address);
    options.stderr_path = stderr_path;
    if (!child_.Start({binary}, options)) ADD_FAILURE() << child_.error();
  }

  // The exit status once the process has ended within `deadline`, else nothing.
  std::optional<int> WaitExit(std::chrono::milliseconds deadline) { return child_.Wait(deadline); }

  // Waits until the port takes connections, failing if the process ends first.
  bool WaitReady(int port) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      // An ended process is caught before the connect, since another listener on the same port
      // would accept the connection too and make the service look ready. The zero deadline makes
      // this a poll.
      if (child_.pid() <= 0 || WaitExit(0ms)) return false;
      // Each attempt gets a fresh socket, because the state of a socket after a failed connect is
      // unspecified.
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The probe connects and closes without sending a byte. The service therefore sees a
      // connection with no request on it, and the first test's exact match of the log also
      // requires that this leaves no line there.
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (ok) return true;
      // Loopback refuses a closed port at once, so this pause sets the pace: at most about 500
      // attempts in the 10 seconds.
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Only sends the signal and does not wait. Call WaitExit afterwards where the process must be
  // gone or its log complete.
  void Terminate() { child_.Signal(SIGTERM); }

  std::string Stderr() const { return child_.Stderr(); }

 private:
  testing::ChildProcess child_;
};

// Gives each test a scratch folder for the standard error files of its services. The
// ServiceProcess objects are locals of the test body, so they are destroyed before TearDown
// removes the folder.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries that run at the same time apart. Tests within one process
    // share the path, but run one after another, each creating the folder anew.
    dir_ = std::filesystem::temp_directory_path() / ("e2e-service-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ServiceTest, ServesTheIndexAndASecondInstanceOnThePortExitsWithStatus1) {
  int port = FreePort();
  std::string address = "127.0.0.1:" + std::to_string(port);
  ServiceProcess first(address, dir_ / "first.err");
  // The second instance may start only once the first holds the port; otherwise either of them
  // could win the bind.
  ASSERT_TRUE(first.WaitReady(port)) << first.Stderr();

  auto index = testing::Exchange(port, "GET /api/v2/ HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "\"index\"\n");
  EXPECT_EQ(index.headers.Get("Content-Type"), "application/json; charset=UTF-8");
  auto redirect = testing::Exchange(port, "GET /api/v2 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(redirect.status, 301);
  // The redirect target is a path without a host, so the expected value does not depend on the
  // chosen port.
  EXPECT_EQ(redirect.headers.Get("Location"), "/api/v2/");

  ServiceProcess second(address, dir_ / "second.err");
  // A process still running after 10 seconds gives an empty optional, which differs from 1, so a
  // hang fails here just as a wrong status does. Waiting first also means the log read below is
  // complete.
  EXPECT_EQ(second.WaitExit(10s), std::optional<int>(1)) << second.Stderr();
  std::string err = second.Stderr();
  // The start message is expected from the second instance as well, although its bind fails: it
  // does not prove that the port was obtained.
  EXPECT_NE(err.find(" Server started\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" listen tcp " + address + ": bind: address already in use\n"),
            std::string::npos)
      << err;

  // The first one is not disturbed, and the index route is not logged.
  EXPECT_EQ(testing::Exchange(port, "GET /api/v2/ HTTP/1.1\r\nHost: t\r\n\r\n").body,
            "\"index\"\n");
  first.Terminate();
  // Checks only that the process ends in time. An optional is true when it holds a value, so exit
  // status 0 passes too.
  EXPECT_TRUE(first.WaitExit(10s));
  std::string first_err = first.Stderr();
  // regex_match must cover the whole text, so the log has to be exactly one timestamped line. A
  // single logged request would break the match.
  EXPECT_TRUE(
      std::regex_match(first_err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Server started\n)")))
      << first_err;
}

// A chart archive whose description holds the deployment metadata `block`, with one Deployment.
void WriteChart(const std::string& path, const std::string& name, const std::string& version,
                const std::string& block) {
  // Encodes twice: the inner dump turns the metadata object into text, and the outer one quotes
  // and escapes that text as a JSON string, which is also a valid YAML scalar. A block of
  // {"requires": []} ends up as "{\"deployment.zarn.io/metadata\":{\"requires\":[]}}". A block
  // that is not JSON throws in parse.
  std::string description =
      nlohmann::json(
          nlohmann::json{{"deployment.zarn.io/metadata", nlohmann::json::parse(block)}}.dump())
          .dump();
  // Both files sit under one top folder named after the chart, the layout of a packaged Helm
  // chart. The image is built from name and version, so app 2.1.0 yields example.org/app:2.1.0,
  // which the query test looks for.
  testing::WriteTgz(
      path, {{name + "/Chart.yaml", "apiVersion: v2\nname: " + name + "\nversion: " + version +
                                        "\ndescription: " + description + "\n"},
             {name + "/templates/deploy.yaml",
              "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: " + name +
                  "}\nspec:\n  template:\n    spec:\n      containers:\n      - {name: c, "
                  "image: \"example.org/" +
                  name + ":" + version + "\"}\n"}});
}

// The query routes of the service binary against nginx serving a chart repository and the
// emulated cluster; every answer is checked against the API description.
TEST_F(ServiceTest, QueryRoutesAnswerFromTheRepositoryAndTheCluster) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "www/repo/helm");
  // The two charts form a pair: base provides db and app requires it, so resolving app has to
  // bring in base.
  WriteChart(dir / "www/repo/helm/base-1.0.0.tgz", "base", "1.0.0",
             R"({"provides": [{"name": "db"}]})");
  WriteChart(dir / "www/repo/helm/app-2.1.0.tgz", "app", "2.1.0",
             R"({"requires": [{"name": "db"}]})");
  // Builds the index entry for a chart. Pass the same block as to WriteChart, or index and archive
  // describe different requirements. The quoted description also keeps its braces and commas from
  // ending the surrounding flow mapping.
  auto entry = [](const std::string& name, const std::string& version, const std::string& block) {
    std::string description =
        nlohmann::json(
            nlohmann::json{{"deployment.zarn.io/metadata", nlohmann::json::parse(block)}}.dump())
            .dump();
    return "  " + name + ":\n  - {name: " + name + ", version: " + version + ", urls: [" + name +
           "-" + version + ".tgz], description: " + description + "}\n";
  };
  testing::WriteFile(dir / "www/repo/helm/index.yaml",
                     "apiVersion: v1\nentries:\n" +
                         entry("base", "1.0.0", R"({"provides": [{"name": "db"}]})") +
                         entry("app", "2.1.0", R"({"requires": [{"name": "db"}]})"));
  testing::Nginx nginx(dir);
  ASSERT_EQ(nginx.Start(), "");
  auto emu = testing::KubeEmulator::Start();
  ASSERT_NE(emu, nullptr);

  int port = FreePort();
  std::string repo = nginx.Url("/repo/");
  repo.insert(repo.find("//") + 2, "ann:secret@");
  // The cluster settings and the chart cache both point at test resources, so the run does not
  // depend on the developer's own kubeconfig or Helm cache.
  ServiceProcess service(
      "127.0.0.1:" + std::to_string(port), dir_ / "query.err",
      {"KUBECONFIG=" + emu->kubeconfig(), "HELM_REPOSITORY_CACHE=" + (dir / "cache"),
       "ZARN_DEPLOYMENT_SERVICE_DIRECT_ARTIFACTORY_URL=" + repo,
       "ZARN_DEPLOYMENT_SERVICE_CHART_REPO=helm"});
  ASSERT_TRUE(service.WaitReady(port)) << service.Stderr();

  testing::ApiAnswers answers;
  // Sends one request and records its answer for the final check against the API description.
  // Requests that bypass this helper are not covered by that check.
  auto send = [&](const std::string& method, const std::string& path, const std::string& body,
                  const std::string& content_type = "application/json") {
    std::string request = method + " " + path +
                          " HTTP/1.1\r\nHost: t\r\nContent-Type: " + content_type +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto r = testing::Exchange(port, request);
    answers.Record(method, path, r.status, r.body);
    return r;
  };

  auto chart = send("GET", "/api/v2/helm/repo/charts/app/deployment", "");
  EXPECT_EQ(chart.status, 200) << chart.body << service.Stderr();
  EXPECT_NE(chart.body.find(R"("chartName":"app","chartVersion":"2.1.0")"), std::string::npos)
      << chart.body;
  auto version = send("GET", "/api/v2/helm/repo/charts/base/1.0.0/deployment", "");
  EXPECT_EQ(version.status, 200) << version.body;

  // The boundary here must equal the one in the Content-Type header below, or the form cannot be
  // split. Only app is asked for; base has to be found through the requirement.
  std::string form = testing::MultipartBody("b0undary", {{"charts", "", "app"}});
  auto deployment = send("POST", "/api/v2/helm/repo/charts/operations/get-deployment", form,
                         "multipart/form-data; boundary=b0undary");
  // Stops the test on a failed status, since the parsing and lookups below need a result document.
  ASSERT_EQ(deployment.status, 200) << deployment.body << service.Stderr();
  auto result = nlohmann::json::parse(deployment.body);
  EXPECT_EQ(result["isResolved"], true);
  ASSERT_EQ(result["charts"].size(), 1u);
  EXPECT_EQ(result["charts"][0]["images"], nlohmann::json::parse(R"(["example.org/app:2.1.0"])"));
  ASSERT_EQ(result["dependencyCharts"].size(), 1u);
  EXPECT_EQ(result["dependencyCharts"][0]["chartDeployment"]["chartName"], "base");

  // Nothing was installed in the emulated cluster, so the empty answers must still be a list and
  // an object rather than null.
  EXPECT_EQ(send("GET", "/api/v2/helm/cluster/releases", "").body, "[]\n");
  EXPECT_EQ(send("POST", "/api/v2/helm/cluster/operations/get-upgrades", "").body, "{}\n");
  EXPECT_EQ(send("POST", "/api/v2/helm/cluster/releases/x/operations/delete-dry-run", "").status,
            404);
  EXPECT_EQ(send("GET", "/api/v2/helm/repo/charts/none/deployment", "").status, 404);

  EXPECT_EQ(answers.Check(), 0) << answers.text();

  std::string err = service.Stderr();
  EXPECT_NE(err.find("Using a direct repo URL"), std::string::npos) << err;
  EXPECT_NE(err.find("Get-Deployment for chart app (app:2.1.0)"), std::string::npos) << err;
  // The secret in the repository URL never reaches the log.
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  service.Terminate();
}

// Gatekeeper mode: the service trades a signed nonce for the repository's credentials, again
// whenever they come within one refresh interval of their expiry, and says so when it is refused.
TEST_F(ServiceTest, GatekeeperCredentialsAreRenewedBeforeTheyExpire) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "www/repo/helm");
  // The index is valid but has no entries. A query that gets past the credentials therefore ends
  // in 404, which tells it apart from the 500 of a failed renewal.
  testing::WriteFile(dir / "www/repo/helm/index.yaml", "apiVersion: v1\nentries: {}\n");
  testing::Nginx nginx(dir);
  ASSERT_EQ(nginx.Start(), "");
  const auto& pki = testing::SharedTestPki();
  testing::WriteFile(dir / "cert.pem", pki.signer.cert_pem);
  testing::WriteFile(dir / "key.pem", pki.signer.key_pem);
  testing::WriteFile(dir / "other-key.pem", pki.other_signer.key_pem);
  testing::WriteFile(dir / "bundle.crt", pki.intermediate.cert_pem);

  struct Case {
    std::string name;
    uint64_t expires_in;
    std::string key_file;
    int key_requests;  // after three queries
    int status;
  };
  // With 3600 seconds left, the first key serves all three queries, giving 1 request. With 100
  // seconds each query finds the key due for renewal, giving 3. With the wrong private key no
  // credentials are ever obtained, so each query tries again: 3 requests and status 500.
  std::vector<Case> cases = {
      {"an hour", 3600, "key.pem", 1, 404},
      {"less than the refresh interval", 100, "key.pem", 3, 404},
      {"a key of another certificate", 3600, "other-key.pem", 3, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own gatekeeper and service process, so neither request counts nor held
    // credentials carry over to the next.
    testing::TempDir gk_dir;
    testing::Gatekeeper gatekeeper(gk_dir);
    ASSERT_EQ(gatekeeper.Start({{"answer",
                                 {{"helm_repo_base_url", nginx.Url("/repo/")},
                                  {"registry_base_url", "registry.example:5000"},
                                  {"user", "ann"},
                                  {"key", "secret"},
                                  {"expires_in", c.expires_in}}}}),
              "");
    int port = FreePort();
    ServiceProcess service("127.0.0.1:" + std::to_string(port), dir_ / "gk.err",
                           {"ZARN_DEPLOYMENT_SERVICE_USE_GATEKEEPER=true",
                            "ZARN_DEPLOYMENT_SERVICE_GATEKEEPER_URL=" + gatekeeper.Url("/gk/"),
                            "ZARN_DEPLOYMENT_SERVICE_CHART_REPO=helm",
                            "ZARN_DEPLOYMENT_ONLINE_CERT=" + (dir / "cert.pem"),
                            "ZARN_DEPLOYMENT_ONLINE_CERT_KEY=" + (dir / c.key_file),
                            "ZARN_DEPLOYMENT_ONLINE_CERT_INTERMEDIARIES=" + (dir / "bundle.crt"),
                            "HELM_REPOSITORY_CACHE=" + (dir / "cache")});
    ASSERT_TRUE(service.WaitReady(port)) << service.Stderr();
    testing::RawResponse last;
    for (int i = 0; i < 3; ++i) {
      last = testing::Exchange(
          port, "GET /api/v2/helm/repo/charts/web/deployment HTTP/1.1\r\nHost: t\r\n\r\n");
    }
    EXPECT_EQ(last.status, c.status) << last.body << service.Stderr();
    int key_requests = 0;
    // Counts only the key requests; others made to the gatekeeper are left out. The default for a
    // missing path keeps value from throwing on such a record.
    for (const auto& r : gatekeeper.Requests()) {
      if (r.value("path", "").find("get-key") != std::string::npos) ++key_requests;
    }
    EXPECT_EQ(key_requests, c.key_requests);
    std::string err = service.Stderr();
    if (c.status == 500) {
      EXPECT_EQ(nlohmann::json::parse(last.body)["summary"], "failed to get a new repo key");
    } else {
      // Credentials reached nginx: the query got as far as the (empty) index.
      EXPECT_EQ(nlohmann::json::parse(last.body)["summary"], "chart not found in repository");
      EXPECT_NE(err.find("Gatekeeper key renewed. Expires in: " + std::to_string(c.expires_in) +
                         " seconds. URL: " + nginx.Url("/repo/")),
                std::string::npos)
          << err;
    }
    // The key handed out by the gatekeeper is this very text, so any log line that quoted it, the
    // renewal message included, would be found.
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
    service.Terminate();
    // The next case reuses the same log file and cache folder, so this process must be gone first.
    EXPECT_TRUE(service.WaitExit(10s));
  }
}

// Releases whose records Helm's own code wrote are listed, and deleted as their requirements
// allow.
TEST_F(ServiceTest, ReleasesWrittenByHelmAreListedAndDeletedAsTheirRequirementsAllow) {
  auto emu = testing::KubeEmulator::Start();
  ASSERT_NE(emu, nullptr);
  auto client = testing::EmulatorClient(*emu);
  ASSERT_NE(client, nullptr);
  auto secrets = nlohmann::json::parse(testing::ReadFile(
      testing::SourcePath("tests/fixtures/helm/storage/dependents/secrets.json")));
  // Loads the stored releases through the cluster's API, as Helm keeps them in Secrets, before the
  // service starts.
  for (const auto& secret : secrets["items"]) {
    auto created = client->rest().Call({.method = "POST",
                                        .path = "/api/v1/namespaces/default/secrets",
                                        .content_type = "application/json",
                                        .body = secret.dump()});
    ASSERT_TRUE(created.has_value()) << created.error().Text();
  }
  int port = FreePort();
  ServiceProcess service("127.0.0.1:" + std::to_string(port), dir_ / "releases.err",
                         {"KUBECONFIG=" + emu->kubeconfig()});
  ASSERT_TRUE(service.WaitReady(port)) << service.Stderr();
  auto send = [&](const std::string& method, const std::string& path) {
    return testing::Exchange(
        port, method + " " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  };
  // Sorts the names, so that these comparisons do not depend on the order in which releases are
  // listed.
  auto names = [](const std::string& body) {
    std::vector<std::string> out;
    for (const auto& r : nlohmann::json::parse(body)) out.push_back(r["name"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string releases = "/api/v2/helm/cluster/releases";
  auto listed = send("GET", releases);
  ASSERT_EQ(listed.status, 200) << listed.body << service.Stderr();
  EXPECT_EQ(names(listed.body), (std::vector<std::string>{"db", "web"}));

  // web depends on db, so deleting db alone must be refused with 422.
  auto refused = send("POST", releases + "/db/operations/delete");
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(nlohmann::json::parse(refused.body)["summary"], "delete breaks existing helm releases");
  auto dry_run = send("POST", releases + "/db/operations/delete-dry-run");
  EXPECT_EQ(dry_run.status, 200);
  EXPECT_EQ(names(dry_run.body), (std::vector<std::string>{"db", "web"}));
  // Both releases must still be there: neither the refused delete nor the dry run, which only
  // names what would go, may change the cluster.
  EXPECT_EQ(names(send("GET", releases).body), (std::vector<std::string>{"db", "web"}));

  auto deleted = send("POST", releases + "/db/operations/delete-with-dependents");
  EXPECT_EQ(deleted.status, 200) << deleted.body << service.Stderr();
  // Compared as raw text because the order matters here: the dependent web goes before db, which
  // it requires.
  EXPECT_EQ(deleted.body, "[\"web\",\"db\"]\n");
  EXPECT_EQ(send("GET", releases).body, "[]\n");
  // The same request that was refused with 422 now gives 404, as the release no longer exists.
  EXPECT_EQ(send("POST", releases + "/db/operations/delete").status, 404);
  service.Terminate();
}

}  // namespace
}  // namespace zarn
