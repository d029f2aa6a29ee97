#pragma once

// The REST layer: a Transport sends one request to the API server and answers its status and
// body; RestClient turns non-2xx answers into errors that carry the server's Status reason and
// message. CurlTransport is the real transport; tests may put an in-memory fake in its place.
//
// Errors never carry credentials: texts name the method, the path and the server's words.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/http/client.h"
#include "platform/kube/kubeconfig.h"

namespace zarn::kube {

struct HttpRequest {
  std::string method = "GET";
  std::string path;  // absolute path with the query, e.g. "/api/v1/namespaces?limit=500"
  std::string accept = "application/json";
  std::string content_type;  // set when body is sent
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::string content_type;
  std::string body;
};

// Sends requests. Implementations are safe to call from several threads at once.
class Transport {
 public:
  virtual ~Transport() = default;
  // Fails only when no HTTP answer arrived (connection, TLS, time-out); any status is an answer.
  [[nodiscard]] virtual Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

struct TransportLimits {
  long connect_timeout_ms = 10'000;
  long request_timeout_ms = 60'000;  // whole request, body included; 0 = none
  long stall_seconds = 30;           // a body slower than 1 byte/s for this long fails
  // How long a token read from bearer_token_file is used before the file is read again
  // (service-account tokens rotate).
  std::chrono::milliseconds token_reread = std::chrono::minutes(1);
};

// The program's HTTP client (its connections kept alive between requests), TLS material from
// memory, bearer token (its file re-read at most once a minute), basic auth, proxy.
class CurlTransport : public Transport {
 public:
  CurlTransport(RestConfig config, TransportLimits limits = {},
                std::string user_agent = "zarn-deployment-service");
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  [[nodiscard]] Result<HttpResponse> Do(const HttpRequest& request) override;

 private:
  std::string Token();

  RestConfig config_;
  TransportLimits limits_;
  http::Client client_;
  std::mutex mu_;
  std::string file_token_;                              // guarded by mu_
  std::chrono::steady_clock::time_point token_read_{};  // guarded by mu_
};

// The API's reasons (the Status object's `reason`), as far as callers act on them.
enum class StatusReason {
  kUnknown,
  kNotFound,
  kAlreadyExists,
  kConflict,
  kInvalid,
  kForbidden,
  kUnauthorized,
  kBadRequest,
  kTooManyRequests,
  kServerError,  // 5xx of any reason but 501
};

// Errors built from an API answer wrap a sentinel per reason: test with IsStatus(err, reason).
bool IsStatus(const Error& err, StatusReason reason);
// Retryable per Helm's wait: 429, 5xx except 501, and transport failures (no answer).
bool IsRetryable(const Error& err);

// The error for a non-2xx answer: `<METHOD> <path>: <code> <Reason>: <message>`, the message
// taken from a Status body when there is one, else the body's first line (cut short).
Error StatusError(const HttpRequest& request, const HttpResponse& response);

// Parses a JSON body; errors name the request.
[[nodiscard]] Result<nlohmann::json> ParseBody(const HttpRequest& request,
                                               const HttpResponse& response);

// A Transport plus Status handling.
class RestClient {
 public:
  explicit RestClient(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

  // Sends and answers the decoded JSON body of a 2xx answer; other answers become StatusError.
  [[nodiscard]] Result<nlohmann::json> Call(const HttpRequest& request) const;

  Transport& transport() const { return *transport_; }

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace zarn::kube
