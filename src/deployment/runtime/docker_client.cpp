/*
 * Carries Docker Engine API requests over the program's HTTP client. The environment is first
 * parsed into a config; Do then settles an API version, has Perform build and send the request,
 * and turns a status of 400 or above into an error. The version is either pinned or negotiated by
 * a ping and cached in version_ under mu_, and a version mismatch answer clears that cache. The
 * mutex is not held while a request is under way, so threads that start together may each
 * negotiate and store a result.
 */
#include "deployment/runtime/docker_client.h"

#include <charconv>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/golang/strings.h"
#include "platform/golang/url_escape.h"

namespace zarn::deployment {
namespace {

// An unset variable and an empty one both give "", so the callers treat them alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

http::ClientOptions ClientOptionsOf(const DockerClientConfig& config) {
  http::ClientOptions o;
  if (config.host.proto == "unix") o.unix_socket = config.host.addr;
  if (!config.cert_path.empty()) {
    o.tls.ca_file = config.cert_path + "/ca.pem";
    o.tls.cert_file = config.cert_path + "/cert.pem";
    o.tls.key_file = config.cert_path + "/key.pem";
    o.tls.insecure_skip_verify = !config.tls_verify;
  }
  o.connect_timeout_ms = 30'000;
  return o;
}

// A part that does not parse stays 0, because from_chars leaves its output alone on failure:
// "1.47" gives {1, 47} and "1" gives {1, 0}.
std::pair<int, int> ParseVersion(std::string_view v) {
  int major = 0;
  int minor = 0;
  size_t dot = v.find('.');
  std::from_chars(v.data(), v.data() + std::min(dot, v.size()), major);
  if (dot != std::string_view::npos)
    std::from_chars(v.data() + dot + 1, v.data() + v.size(), minor);
  return {major, minor};
}

// A body that is not JSON, or has no string "message", is used itself as the message, trimmed.
std::string DaemonMessage(const std::string& body) {
  try {
    auto j = nlohmann::json::parse(body);
    if (j.is_object() && j.contains("message") && j["message"].is_string()) {
      return j["message"].get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
  }
  return std::string(golang::TrimSpace(body));
}

// Status 400 also covers other bad requests, so the mismatch has to be recognised by its wording.
bool IsVersionMismatch(const std::string& message) {
  return message.starts_with("client version ") &&
         (message.find("is too new") != std::string::npos ||
          message.find("is too old") != std::string::npos);
}

}  // namespace

// The parts are compared as numbers: "1.9" is older than "1.24" because 9 < 24, while a text
// comparison would order them the other way.
int CompareAPIVersions(std::string_view a, std::string_view b) {
  auto [am, an] = ParseVersion(a);
  auto [bm, bn] = ParseVersion(b);
  if (am != bm) return am < bm ? -1 : 1;
  if (an != bn) return an < bn ? -1 : 1;
  return 0;
}

Result<DockerHost> ParseDockerHost(std::string_view host, bool tls) {
  size_t sep = host.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return std::unexpected(Errorf("unable to parse docker host `{}`", host));
  }
  DockerHost out;
  out.proto = std::string(host.substr(0, sep));
  std::string_view addr = host.substr(sep + 3);
  if (out.proto == "unix") {
    if (addr.empty()) return std::unexpected(Errorf("unable to parse docker host `{}`", host));
    out.addr = std::string(addr);
    return out;
  }
  // The scheme does not switch TLS on or off; Perform decides that from cert_path.
  if (out.proto == "http" || out.proto == "https") out.proto = "tcp";
  if (out.proto != "tcp") return std::unexpected(Errorf("protocol not supported: {}", out.proto));
  size_t slash = addr.find('/');
  if (slash != std::string_view::npos) {
    out.base_path = std::string(addr.substr(slash));
    // A lone "/" is dropped, since the version prefix and the request paths bring their own
    // leading slash.
    if (out.base_path == "/") out.base_path.clear();
    addr = addr.substr(0, slash);
  }
  if (addr.empty() || addr.find_first_of(" \t@?#") != std::string_view::npos) {
    return std::unexpected(Errorf("unable to parse docker host `{}`", host));
  }
  out.addr = std::string(addr);
  // host:port, or [v6]:port; a bare host gets the daemon's usual port.
  size_t bracket = out.addr.rfind(']');
  // A colon counts as a port separator only after the closing bracket. In "[::1]" the last colon
  // is at 2 and the bracket at 4, so a default port is added; in "[::1]:99" the colon at 5 starts
  // the port.
  size_t colon = out.addr.rfind(':');
  bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (has_port) {
    std::string_view port = std::string_view(out.addr).substr(colon + 1);
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must use up the whole port text, so "80x" is refused, as are 70000, an empty port
    // and an empty host such as ":80".
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535 ||
        colon == 0) {
      return std::unexpected(Errorf("unable to parse docker host `{}`", host));
    }
  } else {
    out.addr += tls ? ":2376" : ":2375";
  }
  return out;
}

Result<DockerClientConfig> DockerClientConfigFromEnv() {
  DockerClientConfig config;
  config.host_text = Env("DOCKER_HOST");
  if (config.host_text.empty()) config.host_text = kDefaultDockerHost;
  config.cert_path = Env("DOCKER_CERT_PATH");
  config.tls_verify = !Env("DOCKER_TLS_VERIFY").empty();
  // cert_path has to be read by now, because it selects the default port, 2376 with it and 2375
  // without. DOCKER_TLS_VERIFY alone does not turn TLS on.
  ZARN_ASSIGN_OR_RETURN(config.host, ParseDockerHost(config.host_text, !config.cert_path.empty()));
  config.pinned_version = Env("DOCKER_API_VERSION");
  // Perform puts "/v" before the version, so "v1.40" would otherwise become "/vv1.40".
  if (config.pinned_version.starts_with("v")) config.pinned_version.erase(0, 1);
  return config;
}

// client_ is built from config_, not from the moved-from parameter, so config_ must stay declared
// before client_ in the class.
DockerClient::DockerClient(DockerClientConfig config)
    : config_(std::move(config)), client_(ClientOptionsOf(config_)) {}

std::string DockerClient::APIVersion() const {
  if (!config_.pinned_version.empty()) return config_.pinned_version;
  std::lock_guard<std::mutex> lock(mu_);
  return version_;
}

Result<std::string> DockerClient::VersionForRequest() {
  if (!config_.pinned_version.empty()) return config_.pinned_version;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!version_.empty()) return version_;
  }
  // An unversioned ping: every daemon answers it and names its newest version in a header.
  DockerRequest ping{.method = "GET", .path = "/_ping"};
  std::string header;
  // The empty version leaves the "/v" prefix out of the URL. The lock is released during the ping,
  // so a slow daemon does not hold up APIVersion.
  ZARN_ASSIGN_OR_RETURN(auto response, Perform(ping, "", &header));
  (void)response;
  std::string version = kDockerNewestAPIVersion;
  // With 1.47 as our newest, a header of 1.41 gives 1.41, 1.50 gives 1.47, and no header gives
  // 1.24; a header of 1.20 is taken over here and refused below.
  if (header.empty()) {
    version = kDockerOldestAPIVersion;
  } else if (CompareAPIVersions(header, version) < 0) {
    version = header;
  }
  if (CompareAPIVersions(version, kDockerOldestAPIVersion) < 0) {
    return std::unexpected(Errorf("Docker API version {} of the daemon is older than {}", version,
                                  kDockerOldestAPIVersion));
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Stored only after the range check, so after a refused daemon the next request pings again.
  version_ = version;
  return version;
}

Result<DockerResponse> DockerClient::Perform(const DockerRequest& request,
                                             const std::string& version,
                                             std::string* api_version_header) {
  const bool tls = !config_.cert_path.empty();
  http::ClientRequest req{.method = request.method};
  if (config_.host.proto == "unix") {
    req.url = "http://localhost";
  } else {
    req.url =
        std::string(tls ? "https://" : "http://") + config_.host.addr + config_.host.base_path;
  }
  if (!version.empty()) req.url += "/v" + version;
  req.url += request.path;
  for (size_t i = 0; i < request.query.size(); ++i) {
    req.url += i == 0 ? '?' : '&';
    req.url += golang::URLEscape(request.query[i].first, golang::URLEncoding::kQueryComponent) +
               "=" +
               golang::URLEscape(request.query[i].second, golang::URLEncoding::kQueryComponent);
  }
  for (const std::string& h : request.headers) {
    // Splitting at the first colon keeps later colons in the value. An entry without a colon is
    // skipped silently.
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    req.headers.Add(golang::TrimSpace(std::string_view(h).substr(0, colon)),
                    golang::TrimSpace(std::string_view(h).substr(colon + 1)));
  }
  // No form encoding may ever be assumed: dockerd would read a load body as a form.
  if (request.method == "POST") {
    req.headers.Add("Content-Type",
                    request.content_type.empty() ? "application/json" : request.content_type);
  }
  if (request.reader) {
    req.body_reader = request.reader;
  } else if (request.method == "POST") {
    req.body = request.body;
  }

  auto sent = client_.Send(req);
  if (!sent) {
    // This failure comes from the request's own reader, not from the connection. Its cause is
    // returned unchanged, so a failed image copy is not reported as an unreachable daemon.
    if (sent.error().kind == http::FailureKind::kReadFailed) {
      return std::unexpected(sent.error().cause);
    }
    return std::unexpected(Errorf("cannot connect to the Docker daemon at {}: {}",
                                  config_.host_text, sent.error().text));
  }
  if (api_version_header != nullptr) *api_version_header = sent->headers.Get("Api-Version");
  return std::move(*sent);
}

Result<DockerResponse> DockerClient::Do(const DockerRequest& request) {
  // At most two passes: the only continue requires attempt 0.
  for (int attempt = 0;; ++attempt) {
    ZARN_ASSIGN_OR_RETURN(std::string version, VersionForRequest());
    ZARN_ASSIGN_OR_RETURN(DockerResponse response, Perform(request, version, nullptr));
    if (response.status < 400) return response;
    std::string message = DaemonMessage(response.body);
    // A pinned version is left out, because negotiating is skipped for it and a retry would send
    // the same version again.
    if (response.status == 400 && IsVersionMismatch(message) && config_.pinned_version.empty()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        version_.clear();
      }
      // A reader has already been consumed and cannot be replayed, so such a request fails here,
      // but the cleared cache lets the next one negotiate afresh.
      if (attempt == 0 && !request.reader) continue;
    }
    return std::unexpected(Errorf("Error response from daemon: {}", message));
  }
}

}  // namespace zarn::deployment
