#pragma once

// A Docker Engine API client over the program's HTTP client, configured from the environment the
// way Docker clients are: DOCKER_HOST (default unix:///var/run/docker.sock; unix:// and tcp://
// forms), DOCKER_API_VERSION (pins the version, no negotiation), DOCKER_CERT_PATH (ca.pem,
// cert.pem, key.pem: TLS over tcp) and DOCKER_TLS_VERIFY (non-empty: verify the daemon's
// certificate).
//
// Without a pinned version the client negotiates on its first request: it pings the daemon
// and speaks min(our newest version, the daemon's Api-Version). A "client version ... is too
// old/new" answer (the daemon was replaced while we ran) makes the next request negotiate again;
// a request whose body can be sent again is retried once at once.
//
// Thread-safe: the HTTP client may send several requests at once; the negotiated version sits
// under a mutex.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/http/client.h"

namespace zarn::deployment {

inline constexpr char kDefaultDockerHost[] = "unix:///var/run/docker.sock";
// The newest API version we speak, and the oldest one that has everything we use (JSON error
// bodies, tag without force, quiet loads).
inline constexpr char kDockerNewestAPIVersion[] = "1.47";
inline constexpr char kDockerOldestAPIVersion[] = "1.24";

struct DockerHost {
  std::string proto;      // "unix" or "tcp"
  std::string addr;       // socket path, or host:port
  std::string base_path;  // a path prefix of a tcp URL, usually empty
};

// Parses a DOCKER_HOST value. tcp:// without a port gets 2375 (2376 when tls is set).
// Errors: "unable to parse docker host `X`" (no scheme, empty address) and
// "protocol not supported: X" (ssh://, npipe://, ...).
[[nodiscard]] Result<DockerHost> ParseDockerHost(std::string_view host, bool tls = false);

struct DockerClientConfig {
  std::string host_text;  // as configured, for messages
  DockerHost host;
  std::string pinned_version;  // DOCKER_API_VERSION, leading "v" removed
  std::string cert_path;       // DOCKER_CERT_PATH: TLS when set
  bool tls_verify = false;     // DOCKER_TLS_VERIFY non-empty
};

// The configuration from the process environment; fails on an invalid DOCKER_HOST.
[[nodiscard]] Result<DockerClientConfig> DockerClientConfigFromEnv();

// Fills buf with up to size bytes of a request body; 0 means the body has ended.
using DockerBodyReader = http::BodyReader;

struct DockerRequest {
  std::string method = "GET";
  std::string path;  // "/images/json", without the version prefix
  std::vector<std::pair<std::string, std::string>> query;  // values are URL-escaped here
  std::vector<std::string> headers;                        // "Name: value"
  std::string content_type;
  std::string body;         // a fixed body (ignored when reader is set)
  DockerBodyReader reader;  // a streamed body, sent with chunked transfer encoding
};

// The daemon's answer: its status and whole body.
using DockerResponse = http::ClientResponse;

class DockerClient {
 public:
  explicit DockerClient(DockerClientConfig config);

  // Sends the request and reads the whole answer. A status of 400 or above is an error
  // "Error response from daemon: <message>" (the JSON "message", else the body text); a
  // transport failure is "cannot connect to the Docker daemon at <host>: <reason>".
  [[nodiscard]] Result<DockerResponse> Do(const DockerRequest& request);

  // The version requests use now ("" before the first negotiation).
  std::string APIVersion() const;

  const DockerClientConfig& config() const { return config_; }

 private:
  [[nodiscard]] Result<std::string> VersionForRequest();
  [[nodiscard]] Result<DockerResponse> Perform(const DockerRequest& request,
                                               const std::string& version,
                                               std::string* api_version_header);

  DockerClientConfig config_;
  http::Client client_;
  mutable std::mutex mu_;
  std::string version_;  // guarded by mu_; "" = negotiate on the next request
};

// Compares two "major.minor" API versions: negative, zero or positive.
int CompareAPIVersions(std::string_view a, std::string_view b);

}  // namespace zarn::deployment
