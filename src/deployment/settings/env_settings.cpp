/*
 * Reads the service's settings from the process environment, with every getter going through envOr
 * for its default. Nothing is cached or shared between calls, so a change of the environment shows
 * at the next call. The two direct-mode getters depend on GetGatekeeperURL: they give a URL only
 * when it gives none, so gatekeeper and direct mode exclude each other.
 */
#include "deployment/settings/env_settings.h"

#include <cstdlib>

#include "platform/golang/strconv.h"

namespace zarn::deployment {

std::string envOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  // A later change of the environment may invalidate getenv's pointer, so the text is copied into
  // the returned string.
  return v;
}

std::string GetChartRepo() {
  return envOr("ZARN_DEPLOYMENT_SERVICE_CHART_REPO", kDefaultChartRepo);
}

std::string GetGatekeeperURL() {
  // The match is exact: "TRUE" or "1" leaves direct mode in force. So does "true" with an empty
  // gatekeeper URL, since the other getters test the URL alone.
  if (envOr("ZARN_DEPLOYMENT_SERVICE_USE_GATEKEEPER", "") != "true") return "";
  return envOr("ZARN_DEPLOYMENT_SERVICE_GATEKEEPER_URL", "");
}

std::string GetDirectArtifactoryURL() {
  if (!GetGatekeeperURL().empty()) return "";
  return envOr("ZARN_DEPLOYMENT_SERVICE_DIRECT_ARTIFACTORY_URL", kDefaultDirectArtifactoryURL);
}

std::string GetDirectRegistryBaseURL() {
  if (!GetGatekeeperURL().empty()) return "";
  return envOr("ZARN_DEPLOYMENT_SERVICE_DIRECT_REGISTRY_BASE_URL", kDefaultDirectRegistryBaseURL);
}

int32_t GetHelmRepoRefreshSeconds() {
  std::string v = envOr("ZARN_DEPLOYMENT_HELM_REPO_REFRESH_SECONDS", "");
  if (v.empty()) return kDefaultHelmRepoRefreshSeconds;
  // Base 0 takes the base from the prefix, so "0x3C" gives 60. Bit size 32 turns a number such as
  // 3000000000 into an error, hence the default, and keeps the cast below lossless.
  auto n = golang::ParseInt(v, 0, 32);
  if (!n) return kDefaultHelmRepoRefreshSeconds;
  return static_cast<int32_t>(*n);
}

std::string GetOnlineCertPath() {
  return envOr("ZARN_DEPLOYMENT_ONLINE_CERT", kDefaultOnlineCertPath);
}

std::string GetOnlineCertKeyPath() {
  return envOr("ZARN_DEPLOYMENT_ONLINE_CERT_KEY", kDefaultOnlineCertKeyPath);
}

std::string GetOnlineCertIntermediariesPath() {
  return envOr("ZARN_DEPLOYMENT_ONLINE_CERT_INTERMEDIARIES", kDefaultOnlineCertIntermediariesPath);
}

std::string GetDeploymentRootCertPath() {
  return envOr("ZARN_DEPLOYMENT_ROOT_CERT", kDefaultDeploymentRootCertPath);
}

std::string GetContainerRuntime() {
  return envOr("ZARN_DEPLOYMENT_SERVICE_CONTAINER_RUNTIME", kDefaultContainerRuntime);
}

std::string GetStagingPersistPath() {
  return envOr("ZARN_DEPLOYMENT_SERVICE_STAGING_PERSIST_PATH", "");
}

std::string GetImageMapping() { return envOr("ZARN_DEPLOYMENT_SERVICE_IMAGE_MAPPING", ""); }

std::string GetEnvSystemRebootType() {
  return envOr("ZARN_DEPLOYMENT_SYSTEM_REBOOT_TYPE", kDefaultEnvSystemRebootType);
}

std::string GetEnvSorvatSvcEndpoint() {
  return envOr("ZARN_DEPLOYMENT_SORVAT_SVC_ENDPOINT", kDefaultEnvSorvatSvcEndpoint);
}

std::string GetListenAddress() {
  return envOr("ZARN_DEPLOYMENT_SERVICE_LISTEN_ADDRESS", kDefaultListenAddress);
}

}  // namespace zarn::deployment
