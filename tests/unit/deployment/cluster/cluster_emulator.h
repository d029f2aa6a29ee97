#pragma once

// The cluster tests' Kubernetes: one emulator per test program, reset before each test, reached
// by the code under test through KUBECONFIG as the service reaches a cluster; a client of the
// test's own to arrange and inspect objects; and the service log captured per test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "platform/kube/client.h"
#include "support/kube_cluster.h"

namespace zarn::deployment::testing {

class ClusterEmulatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (emu_ == nullptr) emu_ = zarn::testing::KubeEmulator::Start();
  }

  void SetUp() override {
    ASSERT_NE(emu_, nullptr);
    ASSERT_TRUE(emu_->Reset());
    ::setenv("KUBECONFIG", emu_->kubeconfig().c_str(), 1);
    ::unsetenv("HELM_KUBECONTEXT");
    ::unsetenv("HELM_DRIVER");
    client_ = zarn::testing::EmulatorClient(*emu_);
    ASSERT_NE(client_, nullptr);
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
  }

  void TearDown() override {
    log::SetSink({});
    // Whatever the code under test logged, the cluster's credentials are not in it.
    EXPECT_EQ(Log().find(emu_->token()), std::string::npos) << Log();
    ::unsetenv("KUBECONFIG");
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  void CreateObject(const nlohmann::json& object) {
    auto created = client_->Create(object);
    ASSERT_TRUE(created.has_value()) << created.error().Text();
  }

  // The labels of a namespace without the one the API server puts on every namespace.
  nlohmann::json NamespaceLabels(const std::string& name) {
    nlohmann::json labels = GetObject("Namespace", "", name)["metadata"]["labels"];
    labels.erase("kubernetes.io/metadata.name");
    return labels;
  }

  nlohmann::json GetObject(const std::string& kind, const std::string& ns,
                           const std::string& name) {
    auto got = client_->Get(
        kube::ObjectRef{.api_version = "v1", .kind = kind, .namespace_name = ns, .name = name});
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return got ? *got : nlohmann::json();
  }

  // One for the program, stopped when the program ends.
  static inline std::unique_ptr<zarn::testing::KubeEmulator> emu_;
  std::unique_ptr<kube::Client> client_;
  std::mutex log_mu_;
  std::string log_;
};

}  // namespace zarn::deployment::testing
