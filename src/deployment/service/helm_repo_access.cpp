// The service's access to the chart repository: credentials from the gatekeeper or the direct
// URLs, and the repository index, cached and refreshed on demand.

#include <algorithm>

#include "base/file.h"
#include "base/log.h"
#include "deployment/service/helm_api_service.h"
#include "deployment/settings/env_settings.h"
#include "platform/golang/path.h"
#include "platform/golang/time_duration.h"
#include "platform/golang/url.h"

namespace zarn::deployment {

namespace {

// Certificate files are small; anything larger is not one.
constexpr size_t kMaxCertificateFileBytes = 4 * base::kMiB;

// A credential lifetime beyond this (a century) counts as this, so that the expiry stays a
// representable point in time.
constexpr uint64_t kMaxExpiresInSeconds = uint64_t{100} * 365 * 24 * 3600;

}  // namespace

// Works in two stages: settle the credentials, then load the index with them if it is due. A
// single reading of the clock serves every comparison, so both stages judge by the same moment.
Result<std::shared_ptr<const HelmRepo>> HelmApiService::getHelmRepo() {
  const auto now = env_.now();
  // Renews one refresh interval ahead of the expiry, so that the key lasts until the next index
  // refresh. With a 600-second interval and a key good for 3600 seconds, renewal starts once more
  // than 3000 seconds have passed. A key without an expiry, as the direct URL gives, is kept.
  bool renew = !repoKey.has_value() ||
               (repoKeyExpiration.has_value() && now + helmRepoRefreshSeconds > *repoKeyExpiration);
  if (renew) {
    std::string repo_name = GetChartRepo();
    if (repo_name.empty()) return std::unexpected(New("no helm chart repo defined"));
    RepoKey key;
    std::optional<std::chrono::system_clock::time_point> expiration;
    if (std::string gatekeeper = GetGatekeeperURL(); !gatekeeper.empty()) {
      auto cert = base::ReadFile(GetOnlineCertPath(), kMaxCertificateFileBytes);
      if (!cert) {
        return std::unexpected(Wrap(cert.error(), "error reading the online certificate file"));
      }
      auto cert_key = base::ReadFile(GetOnlineCertKeyPath(), kMaxCertificateFileBytes);
      if (!cert_key) {
        return std::unexpected(
            Wrap(cert_key.error(), "error reading the online certificate-key file"));
      }
      auto intermediates =
          base::ReadFile(GetOnlineCertIntermediariesPath(), kMaxCertificateFileBytes);
      if (!intermediates) {
        return std::unexpected(Wrap(intermediates.error(),
                                    "error reading the online certificate intermediaries file"));
      }
      auto got = env_.get_key(gatekeeper, *cert, *cert_key, *intermediates);
      if (!got) return std::unexpected(Wrap(got.error(), "failed to get a new repo key"));
      key = std::move(*got);
      // The minimum is taken on the unsigned value, before the cast, so a count beyond the int64
      // range becomes 3153600000 seconds instead of a negative number.
      expiration = now + std::chrono::seconds(static_cast<int64_t>(
                             std::min<uint64_t>(key.expires_in, kMaxExpiresInSeconds)));
      log::Printf("Gatekeeper key renewed. Expires in: {} seconds. URL: {}", key.expires_in,
                  key.helm_repo_base_url);
    } else {
      std::string direct = GetDirectArtifactoryURL();
      if (direct.empty()) return std::unexpected(New("no gatekeeper or artifactory URL defined"));
      key.helm_repo_base_url = direct;
      log::Print("Using a direct repo URL");
    }
    auto url = golang::ParseURL(key.helm_repo_base_url);
    if (!url) return std::unexpected(Wrap(url.error(), "failed to parse the repo URL"));
    // Go's path.Join: empty parts are left out, the result cleaned.
    url->path = golang::PathClean(url->path.empty() ? repo_name : url->path + "/" + repo_name);
    // This is the escaped spelling of the path as it was parsed; it is dropped so that String()
    // works from the joined path.
    url->raw_path.clear();
    key.helm_repo_base_url = url->String();
    // A registry named by the gatekeeper wins; otherwise, direct mode included, the setting
    // supplies it.
    if (key.registry_base_url.empty()) key.registry_base_url = GetDirectRegistryBaseURL();
    // Stored together, after the last step of this block that can fail, so an error above leaves
    // the earlier key and its expiry in place.
    repoKey = std::move(key);
    repoKeyExpiration = expiration;
  }

  // A zero or negative interval turns the cache off and asks the server on every call. The time
  // test alone wouldn't do that: it is strict, so a second call at the same instant would pass as
  // fresh.
  if (renew || !helmRepo || now > helmRepoNextRefreshTime ||
      helmRepoRefreshSeconds <= std::chrono::seconds::zero()) {
    HelmChartPathOptions options{.repo_url = repoKey->helm_repo_base_url,
                                 .username = repoKey->user,
                                 .password = repoKey->key};
    auto loaded = env_.load_repo(options, helmRepo);
    if (!loaded) return std::unexpected(Wrap(loaded.error(), "failed to get the repo state"));
    // Compares pointers, not contents, and must come before the move below replaces the old
    // pointer.
    bool unchanged = *loaded == helmRepo;
    helmRepo = std::move(*loaded);
    // Counted from the start of the call: a load of 5 seconds with a 60-second interval leaves 55.
    // A failed load returns earlier, so a refresh that was due is tried again on the next call.
    helmRepoNextRefreshTime = now + helmRepoRefreshSeconds;
    std::string took = golang::DurationString(
        std::chrono::duration_cast<std::chrono::nanoseconds>(env_.now() - now).count());
    if (unchanged) {
      // The server answered that the index has not changed: nothing was downloaded or parsed.
      log::Printf("Helm repo unchanged. It took: {}. Repo has: {} charts", took,
                  helmRepo->chart_deployments.size());
    } else {
      log::Printf("Helm repo refreshed. It took: {}. Repo has: {} charts", took,
                  helmRepo->chart_deployments.size());
    }
  }
  return helmRepo;
}

}  // namespace zarn::deployment
