/*
 * Runs one blocking HTTP exchange per call through libcurl's easy interface. `Send` takes a pooled
 * or new handle, resets it, turns options and request into libcurl settings and performs the
 * transfer on the calling thread. While it runs, the callbacks share one stack-allocated
 * `Transfer`, which gathers the response and records why a callback stopped. On failure, `KindOf`
 * classifies libcurl's code, and the recorded reasons then override that classification. The idle
 * list is the state that concurrent calls change, so the mutex guards just that.
 */
#include "platform/http/client.h"

#include <curl/curl.h>

#include <charconv>
#include <chrono>
#include <cstdlib>

#include "platform/golang/strings.h"

namespace zarn::http {

namespace {

// Idle handles kept for reuse; more are closed when they come back.
constexpr size_t kMaxIdleHandles = 8;

// libcurl's global setup has to finish before handles are used. `call_once` makes clients
// constructed at the same time on several threads wait for that one run.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The pointers borrow from the client and from the arguments of `Send`. That is enough because the
// transfer ends before `Send` returns.
struct Transfer {
  const ClientOptions* options = nullptr;
  const BodySink* sink = nullptr;
  const BodyReader* reader = nullptr;
  ClientResponse response;
  uint64_t received = 0;
  bool over_cap = false;
  bool sink_failed = false;
  Error read_error;
};

// libcurl calls this for one header line at a time, line ending included, so the pieces are
// trimmed before they are stored. The blank line that closes a head has no colon and falls
// through.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response head: an interim answer or a redirect before the final one.
    t->response = ClientResponse{};
    // For "HTTP/1.1 404 Not Found" the first space is at index 8, so `status_text` becomes "404
    // Not Found" and its first three characters give status 404. If they are not digits, the
    // status stays 0.
    size_t sp = line.find(' ');
    t->response.status_text =
        std::string(golang::TrimSpace(sp == std::string_view::npos ? "" : line.substr(sp + 1)));
    std::string_view code = std::string_view(t->response.status_text).substr(0, 3);
    long status = 0;
    std::from_chars(code.data(), code.data() + code.size(), status);
    t->response.status = status;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->response.headers.Add(golang::TrimSpace(line.substr(0, colon)),
                            golang::TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

// Returning a count other than the one offered makes libcurl abort with a general write error, so
// the flag set beforehand is what tells `Send` the real reason.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  uint64_t cap = t->options->max_body_bytes;
  // The test comes before the data is stored or passed on. With a cap of 100 and 90 bytes
  // received, 10 more are accepted and 11 stop the transfer.
  if (cap != 0 && t->received + len > cap) {
    t->over_cap = true;
    return 0;
  }
  t->received += len;
  if (*t->sink) {
    if (!(*t->sink)(t->response, std::string_view(data, len))) {
      t->sink_failed = true;
      return 0;
    }
    return len;
  }
  // Without a cap nothing is reserved, so a server's announcement alone cannot cause a large
  // allocation. The whole header value must parse as a number. It is just a hint: a decompressed
  // body may outgrow it, and `append` then grows the string.
  if (t->response.body.empty() && cap != 0) {
    // The announced size, when it is within the cap, is reserved at once: one copy at the peak.
    std::string announced = t->response.headers.Get("Content-Length");
    uint64_t want = 0;
    auto [end, ec] = std::from_chars(announced.data(), announced.data() + announced.size(), want);
    if (ec == std::errc() && end == announced.data() + announced.size() && want <= cap) {
      t->response.body.reserve(want);
    }
  }
  t->response.body.append(data, len);
  return len;
}

// A result of 0 tells libcurl the body is complete. An error cannot pass through this return
// value, so it is kept in `read_error` for `Send` to hand on as the cause.
size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto got = (*t->reader)(buf, size * n);
  if (!got) {
    t->read_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// CURL_BLOB_COPY makes libcurl take its own copy, so `data` need not outlive this call. The cast
// is needed because the blob struct holds a non-const pointer.
void SetBlob(CURL* c, CURLoption option, const std::string& data) {
  curl_blob blob{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, option, &blob);
}

void SetTls(CURL* c, const ClientTls& tls) {
  if (!tls.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, tls.ca_file.c_str());
  if (!tls.ca_pem.empty()) SetBlob(c, CURLOPT_CAINFO_BLOB, tls.ca_pem);
  if (!tls.cert_pem.empty()) {
    SetBlob(c, CURLOPT_SSLCERT_BLOB, tls.cert_pem);
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
  } else if (!tls.cert_file.empty()) {
    curl_easy_setopt(c, CURLOPT_SSLCERT, tls.cert_file.c_str());
  }
  if (!tls.key_pem.empty()) {
    SetBlob(c, CURLOPT_SSLKEY_BLOB, tls.key_pem);
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  } else if (!tls.key_file.empty()) {
    curl_easy_setopt(c, CURLOPT_SSLKEY, tls.key_file.c_str());
  }
  if (tls.insecure_skip_verify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

// Call this before the handle is cleaned up, since the time-out case queries it. Aborts by the
// callbacks end up as `kOther` here and are refined by `Send`.
FailureKind KindOf(CURLcode rc, CURL* c, const ClientOptions& options, long elapsed_ms) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return FailureKind::kUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return FailureKind::kConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return FailureKind::kTls;
    case CURLE_TOO_MANY_REDIRECTS:
      return FailureKind::kTooManyRedirects;
    case CURLE_FILESIZE_EXCEEDED:
      return FailureKind::kBodyTooLarge;
    case CURLE_OPERATION_TIMEDOUT: {
      // libcurl names both limits with one code: past the total time-out it is that one;
      // otherwise, once connected, it was the stall limit.
      if (options.total_timeout_ms > 0 && elapsed_ms >= options.total_timeout_ms) {
        return FailureKind::kTimeout;
      }
      // With a total limit of 5000 ms, a time-out after 5003 ms has already returned above. One
      // after 2000 ms is a stall if a stall limit is set and the connect time is above zero, and
      // otherwise a plain time-out.
      curl_off_t connected = 0;
      curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
      return options.stall_seconds > 0 && connected > 0 ? FailureKind::kStalled
                                                        : FailureKind::kTimeout;
    }
    default:
      return FailureKind::kOther;
  }
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) { GlobalInit(); }

// Handles in use by a running `Send` are not in `idle_`, so calls must have finished before the
// client is destroyed.
Client::~Client() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Client::TakeHandle() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      // The most recently returned handle goes out first, as its connections are the likeliest to
      // be still open.
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Client::ReturnHandle(void* handle) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  // Closing happens after the lock is released, because shutting connections down can take time
  // and would hold up other senders.
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

ClientResult<ClientResponse> Client::Send(const ClientRequest& request, const BodySink& sink) {
  CURL* c = static_cast<CURL*>(TakeHandle());
  if (c == nullptr) {
    return std::unexpected(
        ClientFailure{.kind = FailureKind::kStart, .text = "cannot start a transfer"});
  }
  // Reset keeps the handle's live connections, so the next request reuses them.
  curl_easy_reset(c);
  const ClientOptions& o = options_;
  // The callbacks receive this object's address, so it must stay in place until
  // `curl_easy_perform` returns.
  Transfer t{.options = &o, .sink = &sink, .reader = &request.body_reader};
  char curl_error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);
  // Keeps libcurl from using signals for its time-outs, which would not suit a process with
  // several sending threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (!o.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (o.accept_compressed) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (!o.unix_socket.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, o.unix_socket.c_str());
  if (!o.proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, o.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, o.connect_timeout_ms);
  if (o.total_timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.total_timeout_ms);
  if (o.stall_seconds > 0) {
    // A limit of 0 would switch libcurl's speed check off, so at least 1 is used. With
    // `stall_seconds` 30 and the default rate, a transfer that moves less than one byte per second
    // for 30 seconds fails.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(o.stall_bytes_per_second, 1L));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, o.stall_seconds);
  }
  if (o.max_body_bytes != 0) {
    // Lets libcurl refuse a response by its announced length before reading the body. `OnBody`
    // still counts, which covers bodies with no announced length and bytes added by decompression.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.max_body_bytes));
  }
  if (o.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, o.max_redirects);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  SetTls(c, o.tls);
  if (!request.username.empty() || !request.password.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, request.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, request.password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers.fields()) {
    // A line break inside a field would end it early and start another header line, and a colon in
    // the name would move the split. The handle has not been used for a transfer yet, so it can go
    // back to the pool.
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      curl_slist_free_all(headers);
      ReturnHandle(c);
      return std::unexpected(ClientFailure{.kind = FailureKind::kUrl,
                                           .text = "invalid header field " + std::string(name)});
    }
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    headers =
        curl_slist_append(headers, (value.empty() ? name + ";" : name + ": " + value).c_str());
  }
  // libcurl would otherwise hold a body back for a 100-continue answer.
  headers = curl_slist_append(headers, "Expect:");
  // A reader takes precedence over `body` when both are set. Its length is not known in advance,
  // hence the chunked encoding.
  if (request.body_reader) {
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    // CURLOPT_CUSTOMREQUEST replaces just the method word. The upload itself still follows
    // libcurl's POST handling, which is how a PUT or PATCH gets its body sent.
    if (request.method != "POST")
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.body) {
    // libcurl keeps this pointer without copying, which works because `request` outlives the
    // transfer. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    if (request.method != "POST")
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Setting HEAD merely as a custom method would leave libcurl waiting for a body that the
    // server does not send.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  // A steady clock keeps the measured time right when the system time is changed during the
  // transfer.
  auto start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(c);
  long elapsed_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
  // libcurl uses the list without copying it, so it can be freed only once the transfer is over.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    ClientFailure failure{.kind = KindOf(rc, c, o, elapsed_ms),
                          .text = curl_error[0] != '\0' ? curl_error : curl_easy_strerror(rc),
                          .status = t.response.status};
    // These flags come from our own callbacks and are more exact than libcurl's code, so they
    // overwrite the kind chosen by `KindOf`.
    if (t.over_cap) failure.kind = FailureKind::kBodyTooLarge;
    if (t.sink_failed) failure.kind = FailureKind::kSinkFailed;
    if (t.read_error) {
      failure.kind = FailureKind::kReadFailed;
      failure.cause = t.read_error;
    }
    // A failed handle may hold a broken connection: drop it rather than pool it.
    curl_easy_cleanup(c);
    return std::unexpected(std::move(failure));
  }
  ReturnHandle(c);
  // The explicit move is needed because a member of a local is not moved implicitly, and a copy
  // would duplicate the whole body.
  return std::move(t.response);
}

}  // namespace zarn::http
