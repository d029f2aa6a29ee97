#pragma once

// A kube::Client of the emulated cluster, and a fixture with one emulator for a test suite. Header
// only: the tests that include it link zarn_kube themselves, the other test programs stay free of
// it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/kube/client.h"
#include "platform/kube/kubeconfig.h"
#include "support/kube_emulator.h"

namespace zarn::testing {

// The client configuration of the emulator's kubeconfig; `context` empty: its current context.
inline Result<kube::RestConfig> EmulatorConfig(const KubeEmulator& emu,
                                               const std::string& context = "") {
  return kube::LoadRestConfig({.explicit_path = emu.kubeconfig(), .context = context});
}

// A client of the emulated cluster; null, with the test failed, when the kubeconfig does not load.
inline std::unique_ptr<kube::Client> EmulatorClient(const KubeEmulator& emu,
                                                    const std::string& context = "") {
  auto config = EmulatorConfig(emu, context);
  EXPECT_TRUE(config.has_value()) << config.error().Text();
  return config ? kube::Client::FromConfig(*config) : nullptr;
}

// One emulator for the suite (Base: ::testing::Test or a TestWithParam), a fresh cluster and a
// client of it for each test. A subclass's SetUp calls this one first and returns on
// HasFatalFailure().
template <class Base = ::testing::Test>
class EmulatedClusterTest : public Base {
 protected:
  static void SetUpTestSuite() { emu_ = KubeEmulator::Start(); }
  static void TearDownTestSuite() { emu_.reset(); }

  void SetUp() override {
    ASSERT_NE(emu_, nullptr);
    ASSERT_TRUE(emu_->Reset());
    client_ = EmulatorClient(*emu_);
    ASSERT_NE(client_, nullptr);
  }

  static inline std::unique_ptr<KubeEmulator> emu_;
  std::unique_ptr<kube::Client> client_;
};

}  // namespace zarn::testing
