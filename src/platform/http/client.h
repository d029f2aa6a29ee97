#pragma once

// The one HTTP client of the program, over libcurl. A Client holds its settings (TLS material,
// time-outs, redirect policy, a unix socket, a proxy) and a pool of idle transfer handles, so
// that requests to the same server reuse their connections. Each call sends one request and
// answers the final response (after redirects when they are followed), or a typed failure when
// no complete answer could be had. The callers (the Kubernetes REST transport, the chart
// repository client, the Docker client, the gatekeeper exchange) turn both into their own texts.
//
// Thread-safe: several threads may send through one Client at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/http/headers.h"

namespace zarn::http {

struct ClientTls {
  // Trusted roots: a PEM file and/or PEM text; neither means the system's store.
  std::string ca_file;
  std::string ca_pem;
  // The client certificate and key, from files or PEM text (the text wins when both are set).
  std::string cert_file;
  std::string key_file;
  std::string cert_pem;
  std::string key_pem;
  bool insecure_skip_verify = false;  // no check of the server's certificate or name
};

struct ClientOptions {
  ClientTls tls;
  std::string unix_socket;           // when set, every connection goes to this socket
  std::string proxy;                 // empty: the usual proxy variables of the environment
  std::string user_agent;            // empty: no User-Agent header
  bool accept_compressed = false;    // offer every encoding libcurl decodes
  long connect_timeout_ms = 10'000;  // 0: libcurl's own limit (300 s)
  long total_timeout_ms = 0;         // the whole exchange, body included; 0: none
  // A transfer slower than `stall_bytes_per_second` for `stall_seconds` fails (0: never).
  long stall_bytes_per_second = 0;
  long stall_seconds = 0;
  uint64_t max_body_bytes = 0;  // a response body past this fails (0: no cap)
  // Redirects of http and https only, followed as a standard client does: a 301/302/303 answer
  // to a POST goes on as a GET, 307/308 repeat the request.
  bool follow_redirects = false;
  long max_redirects = 10;
};

// Fills `buf` with up to `size` bytes of a streamed request body; 0 ends the body.
using BodyReader = std::function<Result<size_t>(char* buf, size_t size)>;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent in order; "Expect" is never sent
  // A body sent with its length. Without one (and without `body_reader`) nothing is sent.
  std::optional<std::string> body;
  BodyReader body_reader;  // a streamed body, sent with chunked transfer encoding
  // Basic authentication, sent when `username` or `password` is set.
  std::string username;
  std::string password;
};

struct ClientResponse {
  long status = 0;
  std::string status_text;  // the status line after the version, e.g. "404 Not Found"
  Headers headers;
  std::string body;  // the body, unless a sink took it
};

// Receives the final response's body as it arrives, with its head; false stops the transfer
// (a kSinkFailed failure).
using BodySink = std::function<bool(const ClientResponse& head, std::string_view data)>;

enum class FailureKind {
  kStart,             // no transfer handle could be made
  kUrl,               // the URL or its scheme is not usable
  kConnect,           // name resolution or connection failed
  kTls,               // the TLS handshake or a certificate failed
  kTimeout,           // no complete answer within the connect or total time-out
  kStalled,           // the transfer went slower than the stall limit
  kTooManyRedirects,  // more than max_redirects
  kBodyTooLarge,      // the response body passed max_body_bytes
  kSinkFailed,        // the body sink refused data
  kReadFailed,        // the request body reader failed (its error is `cause`)
  kOther,             // anything else the transport reported
};

struct ClientFailure {
  FailureKind kind = FailureKind::kOther;
  std::string text;  // libcurl's words, or ours for the kinds it has none for
  long status = 0;   // the final status when a response head had arrived, else 0
  Error cause;       // kReadFailed: the reader's error
};

template <class T>
using ClientResult = std::expected<T, ClientFailure>;

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request. The body of the final response goes to `sink` when one is given, else
  // into the answer's `body`.
  [[nodiscard]] ClientResult<ClientResponse> Send(const ClientRequest& request,
                                                  const BodySink& sink = {});

  const ClientOptions& options() const { return options_; }

 private:
  void* TakeHandle();
  void ReturnHandle(void* handle);

  ClientOptions options_;
  std::mutex mu_;
  std::vector<void*> idle_;  // guarded by mu_
};

}  // namespace zarn::http
