#pragma once

// The gatekeeper exchange: short-lived repository and registry credentials for a nonce signed
// with the node's client certificate key.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "deployment/access/multipart_request.h"

namespace zarn::deployment {

// The gatekeeper's answer (JSON keys in snake case); also the direct mode's credentials.
struct RepoKey {
  std::string helm_repo_base_url;  // "helm_repo_base_url"
  std::string registry_base_url;   // "registry_base_url"
  std::string user;                // "user"
  std::string key;                 // "key"
  uint64_t expires_in = 0;         // "expires_in", seconds from the answer
};

// One exchange with the gatekeeper at `gatekeeper_url`:
//   GET <url>/api/v1/gatekeeper/nonce -> the nonce (the body as it is);
//   a PS512 JWT {"exp": now + 60 s, "iss": the certificate's subject CN, "jti": nonce};
//   POST <url>/api/v1/gatekeeper/operations/get-key, multipart fields "token", "cert.pem"
//   (cert_pem as given) and "cert-bundle.crt" (intermediates_pem as given) -> RepoKey JSON.
// Keeps no state. Errors are plain texts without user message, e.g. "failed to decode the
// certificate PEM block", "get-nonce request failed with status-code: 204",
// "get-key request failed: Post \"...\": <reason>", "failed parsing the get-key response: ...".
// Whether the key belongs to the certificate is the gatekeeper's to check.
// How long one exchange may take. The service holds its lock while it asks, so a gatekeeper
// that accepts the connection and then says nothing must not hold every other request for good.
struct GatekeeperLimits {
  long connect_timeout_ms = 30'000;
  long total_timeout_ms = 120'000;  // each of the two requests, answer included
};

[[nodiscard]] Result<RepoKey> GetKey(const std::string& gatekeeper_url, const std::string& cert_pem,
                                     const std::string& key_pem,
                                     const std::string& intermediates_pem,
                                     const GatekeeperLimits& limits = {});

}  // namespace zarn::deployment
