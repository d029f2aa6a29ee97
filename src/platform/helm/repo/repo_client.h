#pragma once

// Downloading a chart repository's index and its chart archives over HTTP(S), as Helm's HTTP
// getter and chart repository do, with limits Helm does not have so that a dead or hostile server
// cannot hold the caller forever.
//
// Requests go through the program's HTTP client: the system trust store (or the entry's CA file),
// TLS verification on unless the entry turns it off, the proxy variables (http_proxy, https_proxy,
// no_proxy) as libcurl reads them, User-Agent "Helm/<version>". Basic auth is sent only when
// username and password are both set and the request URL has the repository URL's scheme and
// host:port, or pass_credentials_all is set; it is never passed on to another host on a redirect.
//
// Errors (plain):
//   - a status other than 200: "failed to fetch <url> : 404 Not Found" (the server's status line);
//   - too many redirects: "Get \"<url>\": stopped after 10 redirects";
//   - no connection within the connect time-out, or a transfer slower than the stall limit for the
//     stall time: "Get \"<url>\": ..." with libcurl's reason;
//   - a body beyond the size cap: "Get \"<url>\": response body exceeds 268435456 bytes".

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/helm/repo/repo_index.h"
#include "platform/http/client.h"

namespace zarn::helm {

// A configured repository (one item of repositories.yaml).
struct RepoEntry {
  std::string name;
  std::string url;
  std::string username;
  std::string password;
  std::string cert_file;
  std::string key_file;
  std::string ca_file;
  bool insecure_skip_tls_verify = false;
  bool pass_credentials_all = false;
};

struct FetchLimits {
  long connect_timeout_ms = 30'000;
  // A transfer moving fewer than stall_bytes_per_second for stall_seconds is abandoned.
  long stall_seconds = 30;
  long stall_bytes_per_second = 1;
  long max_redirects = 10;
  size_t max_body_bytes = size_t{256} << 20;
};

// Where Helm keeps repository files: HELM_REPOSITORY_CONFIG and HELM_REPOSITORY_CACHE, else
// <config home>/helm/repositories.yaml and <cache home>/helm/repository, where the homes are
// HELM_CONFIG_HOME / HELM_CACHE_HOME (used as they are, without "helm"), else XDG_CONFIG_HOME /
// XDG_CACHE_HOME, else $HOME/.config and $HOME/.cache.
struct HelmRepoPaths {
  std::string repository_config;
  std::string repository_cache;
};
using GetEnv = std::function<const char*(const char*)>;
HelmRepoPaths HelmRepoPathsFromEnv(const GetEnv& getenv);

// "<name>-index.yaml" and "<name>-charts.txt" ("index.yaml", "charts.txt" for an empty name).
std::string CacheIndexFile(std::string_view repo_name);
std::string CacheChartsFile(std::string_view repo_name);
// The path of a file of the cache folder ("<cache_dir>/<file>", cleaned).
std::string CachePath(std::string_view cache_dir, std::string_view file);

// What a server said identifies the version of a resource ("ETag", "Last-Modified" headers).
struct FetchValidators {
  std::string etag;
  std::string last_modified;
  bool empty() const { return etag.empty() && last_modified.empty(); }
};

// The answer to a conditional GET: the body and its validators, or that it has not changed.
struct ConditionalBody {
  bool not_modified = false;
  std::string body;  // empty when not_modified
  FetchValidators validators;
};

// The downloads a repository's user needs: RepoClient over HTTP, or a fake in tests. Callers
// that only read an index they already have need no fetcher at all, and so do not link the
// HTTP client.
class RepoFetcher {
 public:
  virtual ~RepoFetcher() = default;
  // GETs a URL and answers its body.
  [[nodiscard]] virtual Result<std::string> Fetch(const std::string& url) const = 0;
  // GETs a URL unless it is unchanged since `known` was seen: the request carries
  // "If-None-Match" with the ETag when there is one, else "If-Modified-Since" with the last
  // modification time; a 304 answer is `not_modified`. Without validators it is a plain GET. A
  // fetcher that cannot ask conditionally always downloads.
  [[nodiscard]] virtual Result<ConditionalBody> FetchIfChanged(const std::string& url,
                                                               const FetchValidators& known) const {
    (void)known;
    ZARN_ASSIGN_OR_RETURN(std::string body, Fetch(url));
    return ConditionalBody{.body = std::move(body)};
  }
  // Downloads a chart archive: `chart_url` (an index entry's first URL) is resolved against the
  // repository URL and saved as <cache_dir>/<base name of its path>. Answers the file's path.
  [[nodiscard]] virtual Result<std::string> DownloadChart(std::string_view chart_url,
                                                          const std::string& cache_dir) const = 0;
};

class RepoClient : public RepoFetcher {
 public:
  RepoClient(RepoEntry entry, FetchLimits limits = {}, std::string user_agent = "Helm/3.16.1");

  const RepoEntry& entry() const { return entry_; }

  [[nodiscard]] Result<std::string> Fetch(const std::string& url) const override;
  [[nodiscard]] Result<ConditionalBody> FetchIfChanged(const std::string& url,
                                                       const FetchValidators& known) const override;

  // GETs a URL into a file: written beside it under a temporary name and renamed into place
  // only when complete, so a failed download leaves any earlier file untouched.
  [[nodiscard]] Result<void> FetchToFile(const std::string& url, const std::string& path) const;

  // Downloads <url>/index.yaml and loads it. Only a valid index reaches the cache: its bytes go
  // to <cache_dir>/<name>-index.yaml and its chart names, one a line, to <name>-charts.txt (both
  // replaced whole). On any failure nothing in the cache changes, so a caller that keeps its
  // current IndexFile until this succeeds keeps serving the previous index.
  [[nodiscard]] Result<IndexFile> DownloadIndexFile(const std::string& cache_dir) const;

  [[nodiscard]] Result<std::string> DownloadChart(std::string_view chart_url,
                                                  const std::string& cache_dir) const override;

 private:
  // GETs `url` with `headers`, the final 200 answer's body going to `sink`; any other status
  // fails, except a 304 when `allow_not_modified` is set. Answers the final head.
  [[nodiscard]] Result<http::ClientResponse> Get(const std::string& url, const http::BodySink& sink,
                                                 http::Headers headers = {},
                                                 bool allow_not_modified = false) const;

  RepoEntry entry_;
  FetchLimits limits_;
  std::shared_ptr<http::Client> client_;  // shared by copies; thread-safe
};

}  // namespace zarn::helm
