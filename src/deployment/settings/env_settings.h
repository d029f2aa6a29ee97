#pragma once

// The service's settings. Everything comes from environment variables, read each time a getter
// is called; a variable that is unset or empty gives the default.

#include <cstdint>
#include <string>

namespace zarn::deployment {

inline constexpr char kDefaultDirectURL[] = "https://artifactory.local/artifactory/";

inline constexpr char kDefaultChartRepo[] = "helm-virtual-zarn";
inline constexpr char kDefaultContainerRuntime[] = "docker";
inline constexpr char kDefaultDeploymentRootCertPath[] = "/etc/pki/root-ca.pem";
inline constexpr const char* kDefaultDirectArtifactoryURL = kDefaultDirectURL;
inline constexpr const char* kDefaultDirectRegistryBaseURL = kDefaultDirectURL;
inline constexpr char kDefaultEnvSystemRebootType[] = "";
inline constexpr char kDefaultEnvSorvatSvcEndpoint[] = "";
inline constexpr int32_t kDefaultHelmRepoRefreshSeconds = 300;
inline constexpr char kDefaultOnlineCertIntermediariesPath[] = "/etc/pki/online-bundle.crt";
inline constexpr char kDefaultOnlineCertKeyPath[] = "/etc/pki/online-key.pem";
inline constexpr char kDefaultOnlineCertPath[] = "/etc/pki/online.pem";
inline constexpr char kDefaultListenAddress[] = ":8080";

// The variable's value when it is set (present and not empty), else def.
std::string envOr(const char* name, const std::string& def);

// Name of the chart repository, appended to the repository base URL.
std::string GetChartRepo();
// The gatekeeper's base URL in gatekeeper mode (ZARN_DEPLOYMENT_SERVICE_USE_GATEKEEPER is exactly
// "true"), else empty. Gatekeeper mode is in force when this is not empty.
std::string GetGatekeeperURL();
// Repository and registry base URLs in direct mode; empty in gatekeeper mode.
std::string GetDirectArtifactoryURL();
std::string GetDirectRegistryBaseURL();
// Index refresh interval: a signed 32-bit integer with an optional base prefix; anything that
// does not parse gives the default.
int32_t GetHelmRepoRefreshSeconds();
std::string GetOnlineCertPath();
std::string GetOnlineCertKeyPath();
std::string GetOnlineCertIntermediariesPath();
std::string GetDeploymentRootCertPath();
// "docker" or "containerd".
std::string GetContainerRuntime();
// Directory in which the staging area is persisted; empty means nothing is persisted.
std::string GetStagingPersistPath();
std::string GetImageMapping();
std::string GetEnvSystemRebootType();
std::string GetEnvSorvatSvcEndpoint();
// host:port the HTTP server listens on (":8080" = every interface, port 8080).
std::string GetListenAddress();

}  // namespace zarn::deployment
