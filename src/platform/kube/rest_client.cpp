/*
 * Sends API requests over HTTP and turns the outcome into a JSON tree or a classified error.
 * RestClient::Call passes the request to its transport, where CurlTransport adds credentials and
 * reports a failed transfer as an error wrapping ErrNoAnswer. An answer outside 2xx becomes a
 * StatusError wrapping the sentinel of its reason. IsStatus and IsRetryable later look for those
 * wrapped errors, so callers need not read message text.
 */
#include "platform/kube/rest_client.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "platform/golang/strings.h"

namespace zarn::kube {

namespace {

// The enum's numeric value is the index, so the table must keep the enum's order and grow with it.
const Error& Sentinel(StatusReason reason) {
  static const Error kErrors[] = {
      PlainError("unknown"),       PlainError("NotFound"),   PlainError("AlreadyExists"),
      PlainError("Conflict"),      PlainError("Invalid"),    PlainError("Forbidden"),
      PlainError("Unauthorized"),  PlainError("BadRequest"), PlainError("TooManyRequests"),
      PlainError("InternalError"),
  };
  return kErrors[static_cast<int>(reason)];
}

// Wrapped by failures where no HTTP answer arrived.
const Error& ErrNoAnswer() {
  static const Error kErr = PlainError("no answer");
  return kErr;
}

// The reason text outranks the code, because 409 stands for both AlreadyExists and Conflict and
// the text alone separates them. Reasons not listed fall through to the code.
StatusReason ReasonOf(long code, const std::string& reason) {
  if (reason == "NotFound") return StatusReason::kNotFound;
  if (reason == "AlreadyExists") return StatusReason::kAlreadyExists;
  if (reason == "Conflict") return StatusReason::kConflict;
  if (reason == "Invalid") return StatusReason::kInvalid;
  if (reason == "Forbidden") return StatusReason::kForbidden;
  if (reason == "Unauthorized") return StatusReason::kUnauthorized;
  if (reason == "BadRequest") return StatusReason::kBadRequest;
  if (reason == "TooManyRequests") return StatusReason::kTooManyRequests;
  // 501 is left out because a method the server does not implement will not start working on a
  // retry; it ends as kUnknown.
  if (code >= 500 && code != 501) return StatusReason::kServerError;
  switch (code) {
    case 400:
      return StatusReason::kBadRequest;
    case 401:
      return StatusReason::kUnauthorized;
    case 403:
      return StatusReason::kForbidden;
    case 404:
      return StatusReason::kNotFound;
    case 409:
      return StatusReason::kConflict;
    case 422:
      return StatusReason::kInvalid;
    case 429:
      return StatusReason::kTooManyRequests;
    default:
      return StatusReason::kUnknown;
  }
}

// The reason client-go assigns to a status without a Status body.
const char* DefaultReason(long code) {
  // Names that ReasonOf does not list, such as MethodNotAllowed or ServiceUnavailable, just enrich
  // the message; the code then decides the class.
  switch (code) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 409:
      return "Conflict";
    case 415:
      return "UnsupportedMediaType";
    case 422:
      return "Invalid";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
    default:
      return "Unknown";
  }
}

}  // namespace

bool IsStatus(const Error& err, StatusReason reason) { return err.Is(Sentinel(reason)); }

// No answer includes time-outs, after which the server may already have carried out the request.
// Whether a repeat does harm is for the caller to judge.
bool IsRetryable(const Error& err) {
  return err.Is(ErrNoAnswer()) || IsStatus(err, StatusReason::kServerError) ||
         IsStatus(err, StatusReason::kTooManyRequests);
}

Error StatusError(const HttpRequest& request, const HttpResponse& response) {
  std::string reason;
  std::string message;
  auto parsed = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object() && parsed.value("kind", "") == "Status") {
    // On this non-const object, operator[] adds a null for a missing key, so an absent field
    // simply fails the string test.
    if (parsed["reason"].is_string()) reason = parsed["reason"].get<std::string>();
    if (parsed["message"].is_string()) message = parsed["message"].get<std::string>();
  }
  if (message.empty()) {
    // Without a newline, find gives npos and substr takes the whole body. A proxy's long HTML page
    // is thus cut to one line of at most 200 bytes plus dots.
    std::string first = response.body.substr(0, response.body.find('\n'));
    if (first.size() > 200) first = first.substr(0, 200) + "...";
    message = first.empty() ? "(no body)" : first;
  }
  // Filled in before the classification, so a bare 404 reads "NotFound" in the message and in
  // ReasonOf alike.
  if (reason.empty()) reason = DefaultReason(response.status);
  StatusReason kind = ReasonOf(response.status, reason);
  return PlainError(fmt::format("{} {}: {} {}: {}", request.method, request.path, response.status,
                                reason, message),
                    Sentinel(kind));
}

// An empty body is not JSON either, so a 2xx answer without content ends as an error.
Result<nlohmann::json> ParseBody(const HttpRequest& request, const HttpResponse& response) {
  auto parsed = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    return std::unexpected(Errorf("{} {}: the answer is not JSON (Content-Type {})", request.method,
                                  request.path,
                                  response.content_type.empty() ? "unset" : response.content_type));
  }
  return parsed;
}

Result<nlohmann::json> RestClient::Call(const HttpRequest& request) const {
  ZARN_ASSIGN_OR_RETURN(HttpResponse response, transport_->Do(request));
  // Redirect answers that reach this point count as failures too.
  if (response.status < 200 || response.status > 299) {
    return std::unexpected(StatusError(request, response));
  }
  return ParseBody(request, response);
}

namespace {

http::ClientOptions ClientOptionsOf(const RestConfig& config, const TransportLimits& limits,
                                    std::string user_agent) {
  http::ClientOptions o;
  o.tls.ca_pem = config.ca_pem;
  o.tls.cert_pem = config.client_cert_pem;
  o.tls.key_pem = config.client_key_pem;
  o.tls.insecure_skip_verify = config.insecure_skip_tls_verify;
  o.proxy = config.proxy_url;
  o.user_agent = std::move(user_agent);
  o.accept_compressed = true;
  o.connect_timeout_ms = limits.connect_timeout_ms;
  o.total_timeout_ms = limits.request_timeout_ms;
  o.stall_bytes_per_second = 1;
  o.stall_seconds = limits.stall_seconds;
  return o;
}

}  // namespace

// Members are initialised in the order the class declares them, so config_ and limits_ must be
// declared before client_, which is built from them.
CurlTransport::CurlTransport(RestConfig config, TransportLimits limits, std::string user_agent)
    : config_(std::move(config)),
      limits_(limits),
      client_(ClientOptionsOf(config_, limits_, std::move(user_agent))) {}

CurlTransport::~CurlTransport() = default;

std::string CurlTransport::Token() {
  if (config_.bearer_token_file.empty()) return config_.bearer_token;
  // Guards file_token_ and token_read_ and is held during the file read, so parallel requests wait
  // for one reread and then share its result.
  std::lock_guard<std::mutex> lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (file_token_.empty() || now - token_read_ >= limits_.token_reread) {
    if (auto text = base::ReadFile(config_.bearer_token_file, 4 * base::kMiB)) {
      // client-go trims the file's content on both sides.
      std::string t(golang::TrimSpace(*text));
      if (!t.empty()) {
        // The read time moves only with a non-blank token. After a failed or blank read the next
        // call therefore tries the file again instead of waiting out token_reread.
        file_token_ = std::move(t);
        token_read_ = now;
      }
    }
  }
  // A token file that cannot be read now keeps the last good token, else the inline one.
  return file_token_.empty() ? config_.bearer_token : file_token_;
}

Result<HttpResponse> CurlTransport::Do(const HttpRequest& request) {
  http::ClientRequest req{.method = request.method, .url = config_.host + request.path};
  bool https = req.url.starts_with("https://");
  req.headers.Add("Accept", request.accept);
  // Token, user name and password are set for https alone, since plain http would carry them in
  // clear text. Such a request still goes out, but without them.
  if (https) {
    std::string token = Token();
    if (!token.empty()) req.headers.Add("Authorization", "Bearer " + token);
    req.username = config_.username;
    req.password = config_.password;
  }
  if (!request.content_type.empty()) req.headers.Add("Content-Type", request.content_type);
  // GET sends no body and DELETE sends one only if it is not empty. Other methods set the body
  // even when it is empty.
  if (request.method != "GET" && (!request.body.empty() || request.method != "DELETE")) {
    req.body = request.body;
  }
  auto sent = client_.Send(req);
  if (!sent) {
    const http::ClientFailure& f = sent.error();
    // A transfer that could not start wraps ErrNoAnswer like the failures below, so IsRetryable
    // accepts it as well.
    if (f.kind == http::FailureKind::kStart) {
      return std::unexpected(
          PlainError(fmt::format("{} {}: cannot start a transfer", request.method, request.path),
                     ErrNoAnswer()));
    }
    std::string why = f.text;
    if (f.kind == http::FailureKind::kTimeout || f.kind == http::FailureKind::kStalled) {
      why = fmt::format("no complete answer within the time-out ({})", why);
    }
    return std::unexpected(
        PlainError(fmt::format("{} {}: {}", request.method, req.url, why), ErrNoAnswer()));
  }
  // An HTTP error status is still a success at this level; Call does the sorting.
  return HttpResponse{.status = sent->status,
                      .content_type = sent->headers.Get("Content-Type"),
                      .body = std::move(sent->body)};
}

}  // namespace zarn::kube
