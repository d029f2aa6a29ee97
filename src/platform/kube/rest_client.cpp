#include "platform/kube/rest_client.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/golang/strings.h"

namespace zarn::kube {

namespace {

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

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void SetBlob(CURL* c, CURLoption option, const std::string& data) {
  curl_blob blob{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, option, &blob);
}

StatusReason ReasonOf(long code, const std::string& reason) {
  if (reason == "NotFound") return StatusReason::kNotFound;
  if (reason == "AlreadyExists") return StatusReason::kAlreadyExists;
  if (reason == "Conflict") return StatusReason::kConflict;
  if (reason == "Invalid") return StatusReason::kInvalid;
  if (reason == "Forbidden") return StatusReason::kForbidden;
  if (reason == "Unauthorized") return StatusReason::kUnauthorized;
  if (reason == "BadRequest") return StatusReason::kBadRequest;
  if (reason == "TooManyRequests") return StatusReason::kTooManyRequests;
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

bool IsRetryable(const Error& err) {
  return err.Is(ErrNoAnswer()) || IsStatus(err, StatusReason::kServerError) ||
         IsStatus(err, StatusReason::kTooManyRequests);
}

Error StatusError(const HttpRequest& request, const HttpResponse& response) {
  std::string reason;
  std::string message;
  auto parsed = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object() && parsed.value("kind", "") == "Status") {
    if (parsed["reason"].is_string()) reason = parsed["reason"].get<std::string>();
    if (parsed["message"].is_string()) message = parsed["message"].get<std::string>();
  }
  if (message.empty()) {
    std::string first = response.body.substr(0, response.body.find('\n'));
    if (first.size() > 200) first = first.substr(0, 200) + "...";
    message = first.empty() ? "(no body)" : first;
  }
  if (reason.empty()) reason = DefaultReason(response.status);
  StatusReason kind = ReasonOf(response.status, reason);
  return PlainError(fmt::format("{} {}: {} {}: {}", request.method, request.path, response.status,
                                reason, message),
                    Sentinel(kind));
}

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
  if (response.status < 200 || response.status > 299) {
    return std::unexpected(StatusError(request, response));
  }
  return ParseBody(request, response);
}

CurlTransport::CurlTransport(RestConfig config, TransportLimits limits, std::string user_agent)
    : config_(std::move(config)), limits_(limits), user_agent_(std::move(user_agent)) {
  GlobalInit();
}

CurlTransport::~CurlTransport() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* CurlTransport::TakeHandle() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void CurlTransport::ReturnHandle(void* handle) {
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(handle);
}

std::string CurlTransport::Token() {
  if (config_.bearer_token_file.empty()) return config_.bearer_token;
  std::lock_guard<std::mutex> lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (file_token_.empty() || now - token_read_ >= limits_.token_reread) {
    std::ifstream in(config_.bearer_token_file, std::ios::binary);
    if (in) {
      std::ostringstream s;
      s << in.rdbuf();
      // client-go trims the file's content on both sides.
      std::string t(golang::TrimSpace(s.str()));
      if (!t.empty()) {
        file_token_ = std::move(t);
        token_read_ = now;
      }
    }
  }
  // A token file that cannot be read now keeps the last good token, else the inline one.
  return file_token_.empty() ? config_.bearer_token : file_token_;
}

Result<HttpResponse> CurlTransport::Do(const HttpRequest& request) {
  CURL* c = static_cast<CURL*>(TakeHandle());
  if (c == nullptr) {
    return std::unexpected(
        PlainError(fmt::format("{} {}: cannot start a transfer", request.method, request.path),
                   ErrNoAnswer()));
  }
  // Reset keeps the handle's live connections, so the next request reuses them.
  curl_easy_reset(c);
  std::string url = config_.host + request.path;
  HttpResponse response;
  char curl_error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits_.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limits_.request_timeout_ms);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits_.stall_seconds);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  if (!config_.proxy_url.empty()) curl_easy_setopt(c, CURLOPT_PROXY, config_.proxy_url.c_str());

  bool https = url.starts_with("https://");
  if (https) {
    if (!config_.ca_pem.empty()) SetBlob(c, CURLOPT_CAINFO_BLOB, config_.ca_pem);
    if (config_.insecure_skip_tls_verify) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!config_.client_cert_pem.empty()) {
      SetBlob(c, CURLOPT_SSLCERT_BLOB, config_.client_cert_pem);
      curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
      SetBlob(c, CURLOPT_SSLKEY_BLOB, config_.client_key_pem);
      curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (!config_.username.empty() || !config_.password.empty()) {
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(c, CURLOPT_USERNAME, config_.username.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, config_.password.c_str());
    }
  }

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Accept: " + request.accept).c_str());
  if (https) {
    std::string token = Token();
    if (!token.empty())
      headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  }
  if (!request.content_type.empty()) {
    headers = curl_slist_append(headers, ("Content-Type: " + request.content_type).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method != "DELETE") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }

  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    std::string why = curl_error[0] != '\0' ? curl_error : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      why = fmt::format("no complete answer within the time-out ({})", why);
    }
    // A failed handle may hold a broken connection: drop it rather than pool it.
    curl_easy_cleanup(c);
    return std::unexpected(PlainError(
        fmt::format("{} {}: {}", request.method, config_.host + request.path, why), ErrNoAnswer()));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  char* ct = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
  if (ct != nullptr) response.content_type = ct;
  ReturnHandle(c);
  return response;
}

}  // namespace zarn::kube
