/*
 * Downloads a repository's index and charts over HTTP and stores them on disk. Requests go through
 * Get, which decides on credentials, passes only the body of a 200 answer to a sink and words the
 * failures. FetchIfChanged collects the body in memory, while FetchToFile streams it into an
 * AtomicFile. DownloadIndexFile parses the index before it writes to the cache, and DownloadChart
 * derives the file name from the resolved URL.
 */
#include "platform/helm/repo/repo_client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "base/file.h"
#include "platform/golang/path.h"
#include "platform/golang/url.h"
#include "platform/http/client.h"

namespace zarn::helm {

namespace {

namespace fs = std::filesystem;

// Scheme and host:port as written, the parts Helm compares before sending credentials.
std::optional<std::string> Origin(const std::string& url) {
  auto u = golang::ParseURL(url);
  if (!u) return std::nullopt;
  return u->scheme + "://" + u->host;
}

}  // namespace

// The client options read entry_ and limits_, not the moved-from parameter, so both fields must
// stay declared before client_.
RepoClient::RepoClient(RepoEntry entry, FetchLimits limits, std::string user_agent)
    : entry_(std::move(entry)),
      limits_(limits),
      client_(std::make_shared<http::Client>(
          http::ClientOptions{.tls = {.ca_file = entry_.ca_file,
                                      // A certificate is sent only with its key.
                                      .cert_file = entry_.key_file.empty() ? "" : entry_.cert_file,
                                      .key_file = entry_.cert_file.empty() ? "" : entry_.key_file,
                                      .insecure_skip_verify = entry_.insecure_skip_tls_verify},
                              .user_agent = std::move(user_agent),
                              .connect_timeout_ms = limits_.connect_timeout_ms,
                              .stall_bytes_per_second = limits_.stall_bytes_per_second,
                              .stall_seconds = limits_.stall_seconds,
                              .max_body_bytes = limits_.max_body_bytes,
                              .follow_redirects = true,
                              .max_redirects = limits_.max_redirects})) {}

Result<http::ClientResponse> RepoClient::Get(const std::string& url, const http::BodySink& sink,
                                             http::Headers headers, bool allow_not_modified) const {
  http::ClientRequest request{.url = url, .headers = std::move(headers)};
  // Two empty optionals compare equal, so without has_value() a pair of unparsable URLs would pass
  // as the same origin.
  bool same_origin = Origin(entry_.url).has_value() && Origin(entry_.url) == Origin(url);
  if ((entry_.pass_credentials_all || same_origin) && !entry_.username.empty() &&
      !entry_.password.empty()) {
    request.username = entry_.username;
    request.password = entry_.password;
  }
  // Only the final answer's body matters; error bodies are read but not kept.
  bool sink_failed = false;
  auto sent = client_->Send(request, [&](const http::ClientResponse& head, std::string_view data) {
    // Returning true lets a non-200 answer run to its end, so that it is reported by its status
    // below and not as a sink failure.
    if (head.status != 200) return true;
    if (!sink(head, data)) sink_failed = true;
    return !sink_failed;
  });
  if (!sent) {
    const http::ClientFailure& f = sent.error();
    switch (f.kind) {
      case http::FailureKind::kStart:
        return std::unexpected(Errorf("Get \"{}\": cannot start a transfer", url));
      case http::FailureKind::kBodyTooLarge:
        return std::unexpected(
            Errorf("Get \"{}\": response body exceeds {} bytes", url, limits_.max_body_bytes));
      case http::FailureKind::kSinkFailed:
        return std::unexpected(Errorf("Get \"{}\": cannot store the body", url));
      case http::FailureKind::kTooManyRedirects:
        return std::unexpected(
            Errorf("Get \"{}\": stopped after {} redirects", url, limits_.max_redirects));
      case http::FailureKind::kStalled:
      case http::FailureKind::kTimeout:
        // With status 200 the answer had already begun, so the rate limit explains the failure.
        // Otherwise, as when connecting timed out, the client's own text is used.
        if (f.status == 200) {
          return std::unexpected(
              Errorf("Get \"{}\": the transfer stalled (under {} bytes/s for {} s)", url,
                     limits_.stall_bytes_per_second, limits_.stall_seconds));
        }
        [[fallthrough]];
      default:
        return std::unexpected(Errorf("Get \"{}\": {}", url, f.text));
    }
  }
  if (sent->status != 200 && !(allow_not_modified && sent->status == 304)) {
    return std::unexpected(Errorf("failed to fetch {} : {}", url, sent->status_text));
  }
  return std::move(*sent);
}

namespace {

// Writes a file whole: a temporary file beside it, renamed over it when complete.
class AtomicFile {
 public:
  // The temporary file sits in the target's folder, which keeps the rename within one file system.
  explicit AtomicFile(std::string path) : path_(std::move(path)), tmp_(path_ + ".part") {}
  ~AtomicFile() {
    // Runs on every path that did not commit: the handle is closed first, then the partial file is
    // removed.
    if (f_ != nullptr) std::fclose(f_);
    if (!done_) std::remove(tmp_.c_str());
  }
  Result<void> Open() {
    std::error_code ec;
    // The error code is not looked at, because a missing folder shows up as the failure of fopen
    // just below.
    fs::create_directories(fs::path(path_).parent_path(), ec);
    f_ = std::fopen(tmp_.c_str(), "wb");
    if (f_ == nullptr) return std::unexpected(Errorf("open {}: {}", tmp_, base::ErrnoText(errno)));
    return {};
  }
  bool Write(const char* data, size_t n) { return std::fwrite(data, 1, n, f_) == n; }
  Result<void> Commit() {
    // Closing flushes buffered data, so a full disk may only show here; the rename must wait for
    // this result. f_ is cleared whatever the outcome, as a FILE may not be closed twice.
    int rc = std::fclose(f_);
    f_ = nullptr;
    if (rc != 0) return std::unexpected(Errorf("write {}: {}", tmp_, base::ErrnoText(errno)));
    if (std::rename(tmp_.c_str(), path_.c_str()) != 0) {
      return std::unexpected(Errorf("rename {}: {}", path_, base::ErrnoText(errno)));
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
    return std::unexpected(Errorf("write {}: {}", path, base::ErrnoText(errno)));
  }
  return f.Commit();
}

}  // namespace

Result<std::string> RepoClient::Fetch(const std::string& url) const {
  // Without validators Get refuses a 304, so a success here carries the body of a 200.
  ZARN_ASSIGN_OR_RETURN(ConditionalBody got, FetchIfChanged(url, {}));
  return std::move(got.body);
}

Result<ConditionalBody> RepoClient::FetchIfChanged(const std::string& url,
                                                   const FetchValidators& known) const {
  http::Headers headers;
  if (!known.etag.empty()) {
    headers.Add("If-None-Match", known.etag);
  } else if (!known.last_modified.empty()) {
    headers.Add("If-Modified-Since", known.last_modified);
  }
  ConditionalBody out;
  ZARN_ASSIGN_OR_RETURN(http::ClientResponse head,
                        Get(
                            url,
                            [&](const http::ClientResponse& h, std::string_view data) {
                              // Reserving the announced size keeps the peak at one copy of the
                              // body.
                              if (out.body.empty()) {
                                size_t n = std::strtoull(h.headers.Get("Content-Length").c_str(),
                                                         nullptr, 10);
                                // A missing or non-numeric length parses as 0 and reserves
                                // nothing. A length above the cap is ignored, so the header alone
                                // cannot claim more memory than the cap allows.
                                if (n <= limits_.max_body_bytes) out.body.reserve(n);
                              }
                              out.body.append(data);
                              return true;
                            },
                            std::move(headers), /*allow_not_modified=*/!known.empty()));
  out.not_modified = head.status == 304;
  out.validators = {.etag = head.headers.Get("ETag"),
                    .last_modified = head.headers.Get("Last-Modified")};
  return out;
}

Result<void> RepoClient::FetchToFile(const std::string& url, const std::string& path) const {
  AtomicFile f(path);
  // Opening before the request makes an unwritable target fail without any network traffic. If Get
  // fails, the destructor of f removes the partial file.
  ZARN_TRY(f.Open());
  ZARN_TRY(Get(url, [&](const http::ClientResponse&, std::string_view data) {
    return f.Write(data.data(), data.size());
  }));
  return f.Commit();
}

Result<IndexFile> RepoClient::DownloadIndexFile(const std::string& cache_dir) const {
  ZARN_ASSIGN_OR_RETURN(std::string url, ResolveReferenceURL(entry_.url, "index.yaml"));
  ZARN_ASSIGN_OR_RETURN(std::string body, Fetch(url));
  // Parsing comes before both writes, so a body that is not a valid index never replaces a cached
  // one.
  ZARN_ASSIGN_OR_RETURN(IndexFile index, LoadIndex(body, entry_.url));
  std::string names;
  // Entries are sorted by name, and so is this list: charts b and a give "a\nb\n".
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
  std::string base;
  if (auto u = golang::ParseURL(url)) base = golang::PathBase(u->path);
  // An empty path gives "." and a bare slash gives "/"; these, like "..", name a folder and not a
  // file inside the cache.
  if (base.empty() || base == "/" || base == "." || base == "..") {
    return std::unexpected(Errorf("chart URL {} names no file", url));
  }
  std::string dest = CachePath(cache_dir, base);
  ZARN_TRY(FetchToFile(url, dest));
  return dest;
}

}  // namespace zarn::helm
