#include "deployment/runtime/docker_client.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/golang/strings.h"

namespace zarn::deployment {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

struct Transfer {
  std::string body;
  std::string api_version;
  const DockerBodyReader* reader = nullptr;
  Error read_error;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos &&
      golang::EqualFoldASCII(line.substr(0, colon), "Api-Version")) {
    static_cast<Transfer*>(user)->api_version =
        std::string(golang::TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto got = (*t->reader)(buf, size * n);
  if (!got) {
    t->read_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

std::string Escape(CURL* c, const std::string& s) {
  char* e = curl_easy_escape(c, s.data(), static_cast<int>(s.size()));
  std::string out = e != nullptr ? e : "";
  curl_free(e);
  return out;
}

std::pair<int, int> ParseVersion(std::string_view v) {
  int major = 0;
  int minor = 0;
  size_t dot = v.find('.');
  std::from_chars(v.data(), v.data() + std::min(dot, v.size()), major);
  if (dot != std::string_view::npos)
    std::from_chars(v.data() + dot + 1, v.data() + v.size(), minor);
  return {major, minor};
}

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

bool IsVersionMismatch(const std::string& message) {
  return message.starts_with("client version ") &&
         (message.find("is too new") != std::string::npos ||
          message.find("is too old") != std::string::npos);
}

}  // namespace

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
  if (out.proto == "http" || out.proto == "https") out.proto = "tcp";
  if (out.proto != "tcp") return std::unexpected(Errorf("protocol not supported: {}", out.proto));
  size_t slash = addr.find('/');
  if (slash != std::string_view::npos) {
    out.base_path = std::string(addr.substr(slash));
    if (out.base_path == "/") out.base_path.clear();
    addr = addr.substr(0, slash);
  }
  if (addr.empty() || addr.find_first_of(" \t@?#") != std::string_view::npos) {
    return std::unexpected(Errorf("unable to parse docker host `{}`", host));
  }
  out.addr = std::string(addr);
  // host:port, or [v6]:port; a bare host gets the daemon's usual port.
  size_t bracket = out.addr.rfind(']');
  size_t colon = out.addr.rfind(':');
  bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (has_port) {
    std::string_view port = std::string_view(out.addr).substr(colon + 1);
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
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
  ZARN_ASSIGN_OR_RETURN(config.host, ParseDockerHost(config.host_text, !config.cert_path.empty()));
  config.pinned_version = Env("DOCKER_API_VERSION");
  if (config.pinned_version.starts_with("v")) config.pinned_version.erase(0, 1);
  return config;
}

DockerClient::DockerClient(DockerClientConfig config) : config_(std::move(config)) { GlobalInit(); }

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
  ZARN_ASSIGN_OR_RETURN(auto response, Perform(ping, "", &header));
  (void)response;
  std::string version = kDockerNewestAPIVersion;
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
  version_ = version;
  return version;
}

Result<DockerResponse> DockerClient::Perform(const DockerRequest& request,
                                             const std::string& version,
                                             std::string* api_version_header) {
  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return std::unexpected(PlainError("curl_easy_init failed"));
  CURL* c = handle.get();
  const bool tls = !config_.cert_path.empty();

  std::string url;
  if (config_.host.proto == "unix") {
    url = "http://localhost";
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, config_.host.addr.c_str());
  } else {
    url = std::string(tls ? "https://" : "http://") + config_.host.addr + config_.host.base_path;
  }
  if (!version.empty()) url += "/v" + version;
  url += request.path;
  for (size_t i = 0; i < request.query.size(); ++i) {
    url += i == 0 ? '?' : '&';
    url += Escape(c, request.query[i].first) + "=" + Escape(c, request.query[i].second);
  }

  std::string ca;
  std::string cert;
  std::string key;
  if (tls) {
    ca = config_.cert_path + "/ca.pem";
    cert = config_.cert_path + "/cert.pem";
    key = config_.cert_path + "/key.pem";
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_SSLCERT, cert.c_str());
    curl_easy_setopt(c, CURLOPT_SSLKEY, key.c_str());
    if (!config_.tls_verify) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
  }

  Transfer t;
  char curl_error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // No form encoding may ever be assumed: dockerd would read a load body as a form.
  std::string content_type =
      "Content-Type: " +
      (request.content_type.empty() ? std::string("application/json") : request.content_type);
  if (request.method == "POST") headers = curl_slist_append(headers, content_type.c_str());
  headers = curl_slist_append(headers, "Expect:");
  if (request.reader) {
    t.reader = &request.reader;
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(c);
  if (t.read_error) return std::unexpected(t.read_error);
  if (rc != CURLE_OK) {
    return std::unexpected(Errorf("cannot connect to the Docker daemon at {}: {}",
                                  config_.host_text,
                                  curl_error[0] != '\0' ? curl_error : curl_easy_strerror(rc)));
  }
  DockerResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(t.body);
  if (api_version_header != nullptr) *api_version_header = t.api_version;
  return response;
}

Result<DockerResponse> DockerClient::Do(const DockerRequest& request) {
  for (int attempt = 0;; ++attempt) {
    ZARN_ASSIGN_OR_RETURN(std::string version, VersionForRequest());
    ZARN_ASSIGN_OR_RETURN(DockerResponse response, Perform(request, version, nullptr));
    if (response.status < 400) return response;
    std::string message = DaemonMessage(response.body);
    if (response.status == 400 && IsVersionMismatch(message) && config_.pinned_version.empty()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        version_.clear();
      }
      if (attempt == 0 && !request.reader) continue;
    }
    return std::unexpected(Errorf("Error response from daemon: {}", message));
  }
}

}  // namespace zarn::deployment
