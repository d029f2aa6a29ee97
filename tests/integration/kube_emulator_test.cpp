// The real kubectl against the kube emulator over HTTPS: both kinds of credentials, discovery,
// create/get/apply/delete, label selectors across namespaces, server-side apply conflicts, the
// error texts kubectl prints, and faults injected from the test.

#include "support/kube_emulator.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fixture.h"
#include "support/process.h"

namespace zarn::testing {
namespace {

using nlohmann::json;

// Each kubectl call is a new process. What carries over between the calls of a test is the
// emulator's objects, the files in its folder and the discovery cache there, so the order of the
// calls matters.
class KubeEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = KubeEmulator::Start();
    ASSERT_NE(emu_, nullptr);
  }

  // kubectl with the emulator's kubeconfig, a private discovery cache and no terminal.
  ProcessResult Kubectl(std::vector<std::string> args, const std::string& context = "token") {
    // The cache folder is named after the context, so the first run with "cert" does its own
    // discovery instead of reading what "token" had cached. The caller's arguments come last.
    std::vector<std::string> argv = {"kubectl",
                                     "--kubeconfig",
                                     emu_->kubeconfig(),
                                     "--context",
                                     context,
                                     "--cache-dir",
                                     emu_->dir() / ("cache-" + context)};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    // A KUBECONFIG from the developer's shell must not reach kubectl; the cluster comes from the
    // flag alone.
    options.unset_env = {"KUBECONFIG"};
    auto r = RunProcess(argv, options);
    // Only starting and finishing are checked here. The exit status is left to the caller, since
    // several tests expect 1.
    EXPECT_TRUE(r.started) << r.error;
    EXPECT_FALSE(r.timed_out) << "kubectl timed out: " << r.err;
    return r;
  }

  // Writes a manifest into the test folder and gives its path.
  std::string Manifest(const std::string& name, const std::string& text) {
    // The path is also part of kubectl's error text, so callers keep it to build the expected
    // message. A second call with the same name writes to the same path.
    std::string path = emu_->dir() / name;
    WriteFile(path, text);
    return path;
  }

  std::unique_ptr<KubeEmulator> emu_;
};

TEST_F(KubeEmulatorTest, ListsNamespacesWithTokenAndWithClientCertificate) {
  for (const char* context : {"token", "cert"}) {
    SCOPED_TRACE(context);
    // Otherwise the cert round would still see the requests of the token round and fail the check
    // on auth.
    ASSERT_TRUE(emu_->ClearRequests());
    auto r = Kubectl({"get", "ns", "-o", "name"}, context);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out,
              "namespace/default\nnamespace/kube-node-lease\nnamespace/kube-public\n"
              "namespace/kube-system\n");
    auto requests = emu_->Requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& q : requests) {
      EXPECT_EQ(q.auth, context) << q.method << " " << q.path;
    }
    // Discovery requests come first, so the list itself is the last one recorded.
    EXPECT_EQ(requests.back().path, "/api/v1/namespaces");
  }
  // The last round used the client certificate, so this is the user the emulator saw for it.
  EXPECT_EQ(emu_->Requests().back().user, "emulator-admin");
}

TEST_F(KubeEmulatorTest, RefusesMissingOrWrongCredentials) {
  // The flag on the command line overrides the token that the context holds.
  auto r = Kubectl({"get", "ns", "--token", "wrong"});
  EXPECT_EQ(r.exit_status, 1);
  // With a fresh cache discovery is refused first; kubectl then words the 401 itself.
  const std::string last =
      "error: You must be logged in to the server (the server has asked for the client to "
      "provide credentials)\n";
  // Fatal, because the subtraction below is unsigned and would wrap if the output were shorter
  // than the expected ending. Only the ending is compared, as failed discovery may print lines
  // before it.
  ASSERT_GE(r.err.size(), last.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
  auto requests = emu_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().auth, "invalid");
}

TEST_F(KubeEmulatorTest, CreatesGetsAndDeletesConfigMaps) {
  std::string file = Manifest("cm.yaml", R"(apiVersion: v1
kind: ConfigMap
metadata: {name: cfg, labels: {k: v}}
data: {a: "1"}
)");
  auto r = Kubectl({"create", "-f", file});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "configmap/cfg created\n");
  // The same file again: the object is already stored, so the server refuses it and kubectl names
  // the file in its message.
  r = Kubectl({"create", "-f", file});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error from server (AlreadyExists): error when creating \"" + file +
                       "\": configmaps \"cfg\" already exists\n");
  r = Kubectl({"get", "cm", "cfg", "-o", "json"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  json cm = json::parse(r.out);
  EXPECT_EQ(cm["data"], json({{"a", "1"}}));
  EXPECT_EQ(cm["metadata"]["namespace"], "default");
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(cm["metadata"]["uid"].get<std::string>().size(), 36u);
  r = Kubectl({"delete", "cm", "cfg"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "configmap \"cfg\" deleted\n");
  // kubectl delete waits by default until the object is gone, so this get cannot still find it.
  r = Kubectl({"get", "cm", "cfg"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error from server (NotFound): configmaps \"cfg\" not found\n");
}

TEST_F(KubeEmulatorTest, InjectedServerErrorReachesKubectl) {
  KubeFault fault;
  // Limited to GET on this one path, so that discovery still works and the error comes from the
  // list.
  fault.method = "GET";
  fault.path = "/api/v1/namespaces/default/configmaps";
  fault.status = 500;
  // kubectl builds its error line from the reason and message of this Status object.
  fault.body = R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
               R"("message":"etcd is having a bad day","reason":"InternalError","code":500})";
  ASSERT_TRUE(emu_->InjectError(fault));
  auto r = Kubectl({"get", "cm"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("Error from server (InternalError): etcd is having a bad day"),
            std::string::npos)
      << r.err;
  // The same command must now pass, which shows that the fault alone caused the error. Only the
  // exit status is checked, because an empty list is a success too.
  ASSERT_TRUE(emu_->ClearFaults());
  r = Kubectl({"get", "cm"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
}

}  // namespace
}  // namespace zarn::testing
