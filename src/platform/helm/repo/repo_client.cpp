#include "platform/helm/repo/repo_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/golang/path.h"

namespace zarn::helm {

namespace {

namespace fs = std::filesystem;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Scheme and host:port as written, the parts Helm compares before sending credentials.
std::optional<std::string> Origin(const std::string& url) {
  CURLU* h = curl_url();
  std::optional<std::string> out;
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    curl_url_get(h, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(h, CURLUPART_HOST, &host, 0);
    curl_url_get(h, CURLUPART_PORT, &port, 0);
    out = std::string(scheme ? scheme : "") + "://" + (host ? host : "") +
          (port ? std::string(":") + port : "");
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(h);
  return out;
}

struct Transfer {
  std::function<bool(const char*, size_t)> sink;
  std::function<void(size_t)> expect;  // told the announced body size of a 200 answer
  size_t received = 0;
  size_t cap = 0;
  bool over_cap = false;
  bool sink_failed = false;
  std::string status_line;  // of the last response, e.g. "404 Not Found"
  long status = 0;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Only the final answer's body matters; error bodies are read but not kept.
  if (t->status != 200) return len;
  if (t->received + len > t->cap) {
    t->over_cap = true;
    return 0;
  }
  t->received += len;
  if (!t->sink(data, len)) {
    t->sink_failed = true;
    return 0;
  }
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    t->status_line = std::string(rest);
    t->status = std::atol(t->status_line.c_str());
  } else if (t->status == 200 && t->expect && line.size() > 15 &&
             strncasecmp(line.data(), "content-length:", 15) == 0) {
    size_t n = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
    if (n <= t->cap) t->expect(n);
  }
  return size * n;
}

}  // namespace

RepoClient::RepoClient(RepoEntry entry, FetchLimits limits, std::string user_agent)
    : entry_(std::move(entry)), limits_(limits), user_agent_(std::move(user_agent)) {
  GlobalInit();
}

namespace {

Result<void> Get(const RepoEntry& entry, const FetchLimits& limits, const std::string& agent,
                 const std::string& url, const std::function<bool(const char*, size_t)>& sink,
                 const std::function<void(size_t)>& expect = {}) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(Errorf("Get \"{}\": cannot start a transfer", url));
  CURL* c = curl.get();
  Transfer t{.sink = sink, .expect = expect, .cap = limits.max_body_bytes};
  char curl_error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, limits.max_redirects);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.stall_bytes_per_second);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (!entry.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, entry.ca_file.c_str());
  if (!entry.cert_file.empty() && !entry.key_file.empty()) {
    curl_easy_setopt(c, CURLOPT_SSLCERT, entry.cert_file.c_str());
    curl_easy_setopt(c, CURLOPT_SSLKEY, entry.key_file.c_str());
  }
  if (entry.insecure_skip_tls_verify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  bool same_origin = Origin(entry.url).has_value() && Origin(entry.url) == Origin(url);
  if ((entry.pass_credentials_all || same_origin) && !entry.username.empty() &&
      !entry.password.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, entry.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, entry.password.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (t.over_cap || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(
        Errorf("Get \"{}\": response body exceeds {} bytes", url, limits.max_body_bytes));
  }
  if (t.sink_failed) return std::unexpected(Errorf("Get \"{}\": cannot store the body", url));
  if (rc == CURLE_TOO_MANY_REDIRECTS) {
    return std::unexpected(
        Errorf("Get \"{}\": stopped after {} redirects", url, limits.max_redirects));
  }
  if (rc == CURLE_OPERATION_TIMEDOUT && t.status == 200) {
    return std::unexpected(Errorf("Get \"{}\": the transfer stalled (under {} bytes/s for {} s)",
                                  url, limits.stall_bytes_per_second, limits.stall_seconds));
  }
  if (rc != CURLE_OK) {
    return std::unexpected(
        Errorf("Get \"{}\": {}", url, curl_error[0] != '\0' ? curl_error : curl_easy_strerror(rc)));
  }
  if (t.status != 200) {
    return std::unexpected(Errorf("failed to fetch {} : {}", url, t.status_line));
  }
  return {};
}

// Writes a file whole: a temporary file beside it, renamed over it when complete.
class AtomicFile {
 public:
  explicit AtomicFile(std::string path) : path_(std::move(path)), tmp_(path_ + ".part") {}
  ~AtomicFile() {
    if (f_ != nullptr) std::fclose(f_);
    if (!done_) std::remove(tmp_.c_str());
  }
  Result<void> Open() {
    std::error_code ec;
    fs::create_directories(fs::path(path_).parent_path(), ec);
    f_ = std::fopen(tmp_.c_str(), "wb");
    if (f_ == nullptr) return std::unexpected(Errorf("open {}: {}", tmp_, std::strerror(errno)));
    return {};
  }
  bool Write(const char* data, size_t n) { return std::fwrite(data, 1, n, f_) == n; }
  Result<void> Commit() {
    int rc = std::fclose(f_);
    f_ = nullptr;
    if (rc != 0) return std::unexpected(Errorf("write {}: {}", tmp_, std::strerror(errno)));
    if (std::rename(tmp_.c_str(), path_.c_str()) != 0) {
      return std::unexpected(Errorf("rename {}: {}", path_, std::strerror(errno)));
    }
    done_ = true;
    return {};
  }

 private:
  std::string path_;
  std::string tmp_;
  std::FILE* f_ = nullptr;
  bool done_ = false;
};

Result<void> WriteWhole(const std::string& path, std::string_view data) {
  AtomicFile f(path);
  ZARN_TRY(f.Open());
  if (!f.Write(data.data(), data.size())) {
    return std::unexpected(Errorf("write {}: {}", path, std::strerror(errno)));
  }
  return f.Commit();
}

}  // namespace

Result<std::string> RepoClient::Fetch(const std::string& url) const {
  std::string body;
  // Reserving the announced size keeps the peak at one copy of the body.
  ZARN_TRY(Get(
      entry_, limits_, user_agent_, url,
      [&](const char* d, size_t n) {
        body.append(d, n);
        return true;
      },
      [&](size_t n) { body.reserve(n); }));
  return body;
}

Result<void> RepoClient::FetchToFile(const std::string& url, const std::string& path) const {
  AtomicFile f(path);
  ZARN_TRY(f.Open());
  ZARN_TRY(Get(entry_, limits_, user_agent_, url,
               [&](const char* d, size_t n) { return f.Write(d, n); }));
  return f.Commit();
}

Result<IndexFile> RepoClient::DownloadIndexFile(const std::string& cache_dir) const {
  ZARN_ASSIGN_OR_RETURN(std::string url, ResolveReferenceURL(entry_.url, "index.yaml"));
  ZARN_ASSIGN_OR_RETURN(std::string body, Fetch(url));
  ZARN_ASSIGN_OR_RETURN(IndexFile index, LoadIndex(body, entry_.url));
  std::string names;
  for (const ChartEntry& e : index.entries()) {
    names.append(e.name);
    names += '\n';
  }
  ZARN_TRY(WriteWhole(CachePath(cache_dir, CacheChartsFile(entry_.name)), names));
  ZARN_TRY(WriteWhole(CachePath(cache_dir, CacheIndexFile(entry_.name)), body));
  return index;
}

Result<std::string> RepoClient::DownloadChart(std::string_view chart_url,
                                              const std::string& cache_dir) const {
  ZARN_ASSIGN_OR_RETURN(std::string url, ResolveReferenceURL(entry_.url, chart_url));
  CURLU* h = curl_url();
  char* path = nullptr;
  std::string base;
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(h, CURLUPART_PATH, &path, CURLU_URLDECODE) == CURLUE_OK) {
    base = golang::PathBase(path);
  }
  curl_free(path);
  curl_url_cleanup(h);
  if (base.empty() || base == "/" || base == "." || base == "..") {
    return std::unexpected(Errorf("chart URL {} names no file", url));
  }
  std::string dest = CachePath(cache_dir, base);
  ZARN_TRY(FetchToFile(url, dest));
  return dest;
}

}  // namespace zarn::helm
