/*
 * Checks the getters that read deployment settings from process environment variables. The
 * environment is shared by the whole process, so the fixture clears the listed variables before
 * and after each test, and each test then sets just the ones it needs. The getters are called
 * again after every change, so the tests also require that a value is read at call time and not
 * cached from an earlier call.
 */
#include "deployment/settings/env_settings.h"

#include <cstdlib>
#include <functional>
#include <map>

#include <gtest/gtest.h>

namespace zarn::deployment {
namespace {

// A variable that a test sets must be in this list, since the fixture clears nothing else. A name
// left out would carry its value into the next test.
const char* const kVars[] = {
    "ZARN_DEPLOYMENT_SERVICE_CHART_REPO",
    "ZARN_DEPLOYMENT_SERVICE_USE_GATEKEEPER",
    "ZARN_DEPLOYMENT_SERVICE_GATEKEEPER_URL",
    "ZARN_DEPLOYMENT_SERVICE_DIRECT_ARTIFACTORY_URL",
    "ZARN_DEPLOYMENT_SERVICE_DIRECT_REGISTRY_BASE_URL",
    "ZARN_DEPLOYMENT_HELM_REPO_REFRESH_SECONDS",
    "ZARN_DEPLOYMENT_ONLINE_CERT",
    "ZARN_DEPLOYMENT_ONLINE_CERT_KEY",
    "ZARN_DEPLOYMENT_ONLINE_CERT_INTERMEDIARIES",
    "ZARN_DEPLOYMENT_ROOT_CERT",
    "ZARN_DEPLOYMENT_SERVICE_CONTAINER_RUNTIME",
    "ZARN_DEPLOYMENT_SERVICE_STAGING_PERSIST_PATH",
    "ZARN_DEPLOYMENT_SERVICE_IMAGE_MAPPING",
    "ZARN_DEPLOYMENT_SYSTEM_REBOOT_TYPE",
    "ZARN_DEPLOYMENT_SORVAT_SVC_ENDPOINT",
    "ZARN_DEPLOYMENT_SERVICE_LISTEN_ADDRESS",
};

class EnvSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
  }
  // Clearing again at the end keeps values set here from reaching other tests that run in the same
  // process.
  void TearDown() override { SetUp(); }
};

TEST_F(EnvSettingsTest, DefaultsWhenUnsetOrEmpty) {
  // The unset pass has to come first: it relies on SetUp, and once the second pass has stored
  // empty strings nothing unsets them within this test.
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty" : "unset");
    if (empty) {
      for (const char* v : kVars) setenv(v, "", 1);
    }
    EXPECT_EQ(GetChartRepo(), "helm-virtual-zarn");
    EXPECT_EQ(GetGatekeeperURL(), "");
    EXPECT_EQ(GetDirectArtifactoryURL(), "https://artifactory.local/artifactory/");
    EXPECT_EQ(GetDirectRegistryBaseURL(), "https://artifactory.local/artifactory/");
    EXPECT_EQ(GetHelmRepoRefreshSeconds(), 300);
    EXPECT_EQ(GetOnlineCertPath(), "/etc/pki/online.pem");
    EXPECT_EQ(GetOnlineCertKeyPath(), "/etc/pki/online-key.pem");
    EXPECT_EQ(GetOnlineCertIntermediariesPath(), "/etc/pki/online-bundle.crt");
    EXPECT_EQ(GetDeploymentRootCertPath(), "/etc/pki/root-ca.pem");
    EXPECT_EQ(GetContainerRuntime(), "docker");
    EXPECT_EQ(GetStagingPersistPath(), "");
    EXPECT_EQ(GetImageMapping(), "");
    EXPECT_EQ(GetEnvSystemRebootType(), "");
    EXPECT_EQ(GetEnvSorvatSvcEndpoint(), "");
    EXPECT_EQ(GetListenAddress(), ":8080");
  }
}

// Gatekeeper mode needs both the exact text "true" and a URL. With "True", "yes" or a missing URL
// the direct addresses apply instead.
TEST_F(EnvSettingsTest, ModeSelection) {
  struct Case {
    std::string name;
    std::string use;
    std::string url;
    std::string want_gatekeeper;
    bool direct;
  };
  std::vector<Case> cases = {
      {"on", "true", "https://gk", "https://gk", false},
      {"other case is off", "True", "https://gk", "", true},
      {"yes is off", "yes", "https://gk", "", true},
      {"on without url is direct", "true", "", "", true},
      {"off", "", "https://gk", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("ZARN_DEPLOYMENT_SERVICE_USE_GATEKEEPER", c.use.c_str(), 1);
    setenv("ZARN_DEPLOYMENT_SERVICE_GATEKEEPER_URL", c.url.c_str(), 1);
    setenv("ZARN_DEPLOYMENT_SERVICE_DIRECT_ARTIFACTORY_URL", "https://repo/", 1);
    setenv("ZARN_DEPLOYMENT_SERVICE_DIRECT_REGISTRY_BASE_URL", "https://registry/", 1);
    EXPECT_EQ(GetGatekeeperURL(), c.want_gatekeeper);
    // Both direct variables are set in every case, so in gatekeeper mode this shows that the
    // getter suppresses them, not that they were absent.
    EXPECT_EQ(GetDirectArtifactoryURL(), c.direct ? "https://repo/" : "");
    EXPECT_EQ(GetDirectRegistryBaseURL(), c.direct ? "https://registry/" : "");
  }
}

// The number's prefix picks its base: "0x10" is 16, and "0o17" and "017" are both 1*8+7 = 15. Text
// that doesn't parse as a whole, such as "1.5" or " 60", gives the default of 300. So does
// 2147483648, one more than an int32_t can hold, while 2147483647 is still accepted.
TEST_F(EnvSettingsTest, RefreshSecondsParsing) {
  struct Case {
    std::string in;
    int32_t want;
  };
  std::vector<Case> cases = {
      {"60", 60},   {"0x10", 16},    {"0o17", 15}, {"017", 15},         {"0b11", 3},
      {"-5", -5},   {"1_000", 1000}, {"ten", 300}, {"2147483648", 300}, {"2147483647", 2147483647},
      {"1.5", 300}, {" 60", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    setenv("ZARN_DEPLOYMENT_HELM_REPO_REFRESH_SECONDS", c.in.c_str(), 1);
    EXPECT_EQ(GetHelmRepoRefreshSeconds(), c.want);
  }
}

TEST_F(EnvSettingsTest, ValuesPassThrough) {
  setenv("ZARN_DEPLOYMENT_SERVICE_CONTAINER_RUNTIME", "containerd", 1);
  setenv("ZARN_DEPLOYMENT_SORVAT_SVC_ENDPOINT", "http://127.0.0.1:9/", 1);
  setenv("ZARN_DEPLOYMENT_SERVICE_LISTEN_ADDRESS", "127.0.0.1:0", 1);
  EXPECT_EQ(GetContainerRuntime(), "containerd");
  EXPECT_EQ(GetEnvSorvatSvcEndpoint(), "http://127.0.0.1:9/");
  EXPECT_EQ(GetListenAddress(), "127.0.0.1:0");
}

}  // namespace
}  // namespace zarn::deployment
