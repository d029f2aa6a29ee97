#pragma once

// The Kubernetes API emulator (tests/support/kube_emulator/, Python) as a child process of a
// test: HTTPS with a private CA, a bearer token and a client certificate, or plain HTTP; a
// kubeconfig with the contexts "token" (current), "cert" and "anonymous" (or "plain" without
// TLS); and the control calls that script a cluster's behaviour. Stopped by its process id when
// the object goes.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/process.h"

namespace zarn::testing {

struct KubeEmulatorOptions {
  bool tls = true;
  bool auto_ready = false;   // workloads report ready status as soon as they are written
  int termination_ms = 200;  // how long a deleted namespace stays Terminating
  std::string token;         // empty: a random one
};

// One request the emulator received (control calls excluded). auth is "token", "cert", "none"
// (plain HTTP) or "invalid".
struct KubeRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, still URL-encoded
  std::string content_type;
  std::string accept;
  std::string user_agent;
  std::string auth;
  std::string user;
  std::string body;  // the first 64 KiB
};

// A fault for requests whose whole path matches `path` (an ECMAScript-like Python regex) and,
// when set, whose method is `method`. After `delay_ms`, either the connection is dropped in the
// middle of a response (`drop`), or `status` is answered with `body` (a Status object with
// reason InternalError when no body is given), or, with neither, the request proceeds normally.
struct KubeFault {
  std::string method;
  std::string path = ".*";
  int status = 500;
  std::optional<std::string> body;
  int delay_ms = 0;
  bool drop = false;
  int count = 0;  // the next `count` matching requests; 0: all of them
};

class KubeEmulator {
 public:
  // Starts the emulator and waits until it listens. On failure the test fails with the
  // emulator's standard error and the result is null.
  static std::unique_ptr<KubeEmulator> Start(const KubeEmulatorOptions& options = {});
  ~KubeEmulator();
  KubeEmulator(const KubeEmulator&) = delete;
  KubeEmulator& operator=(const KubeEmulator&) = delete;

  int port() const { return port_; }
  const std::string& base_url() const { return base_url_; }  // https://127.0.0.1:<port>
  const std::string& kubeconfig() const { return kubeconfig_; }
  const std::string& token() const { return token_; }
  // PEM files of the CA, and of the client certificate (CN emulator-admin, O system:masters).
  std::string ca_file() const { return dir_ / "pki/ca.crt"; }
  std::string client_cert_file() const { return dir_ / "pki/client.crt"; }
  std::string client_key_file() const { return dir_ / "pki/client.key"; }
  // A private folder for the test (e.g. kubectl's --cache-dir), removed with the emulator.
  const TempDir& dir() const { return dir_; }

  // Sets the status a controller would report for a ready object (Deployment with its owned
  // ReplicaSet, StatefulSet, DaemonSet, ReplicaSet, Pod, PVC, Service, Job).
  ::testing::AssertionResult MarkReady(const std::string& api_version, const std::string& kind,
                                       const std::string& ns, const std::string& name);
  // A Job past its backoff limit with a Failed condition.
  ::testing::AssertionResult FailJob(const std::string& ns, const std::string& name);
  ::testing::AssertionResult SetAutoReady(bool on);
  ::testing::AssertionResult InjectError(const KubeFault& fault);
  ::testing::AssertionResult ClearFaults();
  // The requests received so far, oldest first.
  std::vector<KubeRequest> Requests();
  ::testing::AssertionResult ClearRequests();
  // Back to a fresh cluster: default namespaces only, no custom resources, faults or log.
  ::testing::AssertionResult Reset();

  // A control call: (HTTP status, body); status 0 when the emulator could not be reached.
  std::pair<int, std::string> Control(const std::string& method, const std::string& op,
                                      const std::string& json_body = "");

 private:
  KubeEmulator() = default;
  ::testing::AssertionResult Expect200(const std::string& method, const std::string& op,
                                       const std::string& json_body);

  TempDir dir_;
  ChildProcess child_;
  int port_ = 0;
  int control_port_ = 0;
  std::string base_url_;
  std::string kubeconfig_;
  std::string token_;
};

}  // namespace zarn::testing
