#include "deployment/access/gatekeeper_client.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/golang/path.h"
#include "platform/golang/strings.h"
#include "platform/json/decode_struct.h"
#include "platform/json/writer.h"
#include "platform/pki/certificate.h"
#include "platform/pki/jwt.h"
#include "platform/pki/key.h"
#include "platform/pki/pem.h"
#include "platform/value/value.h"

namespace zarn::deployment {

namespace {

// A gatekeeper answer larger than this is refused rather than held in memory.
constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlUrlFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

// The URL with `elem` joined to its path and the result cleaned; scheme, host, user information
// and query stay as they are.
Result<std::string> JoinURLPath(const std::string& url, std::string_view elem) {
  std::unique_ptr<CURLU, CurlUrlFree> h(curl_url());
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return std::unexpected(Errorf("parse \"{}\": {}", url, curl_url_strerror(rc)));
  }
  char* path = nullptr;
  std::string joined;
  if (curl_url_get(h.get(), CURLUPART_PATH, &path, 0) == CURLUE_OK) joined = path;
  curl_free(path);
  joined = golang::PathClean(joined + "/" + std::string(elem));
  char* out = nullptr;
  if (curl_url_set(h.get(), CURLUPART_PATH, joined.c_str(), 0) != CURLUE_OK ||
      curl_url_get(h.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) {
    curl_free(out);
    return std::unexpected(Errorf("parse \"{}\": cannot join the path {}", url, elem));
  }
  std::string text = out;
  curl_free(out);
  return text;
}

struct Transfer {
  std::string body;
  bool over_cap = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > kMaxAnswerBytes) {
    t->over_cap = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

std::string GoMethod(const std::string& method) {
  if (method.empty()) return "";
  std::string m(1, method[0]);
  for (size_t i = 1; i < method.size(); ++i) m += static_cast<char>(std::tolower(method[i]));
  return m;
}

Result<RepoKey> DecodeRepoKey(const std::string& body) {
  RepoKey key;
  // A bad expires_in names no number here (encoding/json would add the literal): the answer's
  // error text is part of this client's contract.
  auto expires_in = [&](const value::Value& v, const json::At& at) -> Result<void> {
    if (v.IsNil()) return {};
    // Numbers arrive as float64: exact up to 2^53, far beyond any credential lifetime.
    double f = v.kind() == value::Kind::kFloat64 ? v.AsFloat() : -1;
    if (!(f >= 0 && f < 18446744073709551616.0 &&
          f == static_cast<double>(static_cast<uint64_t>(f)))) {
      return std::unexpected(at.TypeError(v, "uint64"));
    }
    key.ExpiresIn = static_cast<uint64_t>(f);
    return {};
  };
  ZARN_TRY(json::DecodeJSON(body, {"RepoKey",
                                   {json::String("helm_repo_base_url", &key.HelmRepoBaseURL),
                                    json::String("registry_base_url", &key.RegistryBaseURL),
                                    json::String("user", &key.User), json::String("key", &key.Key),
                                    json::Custom("expires_in", expires_in)}}));
  return key;
}

}  // namespace

Result<HttpResponse> SendRequest(const HttpRequest& req) {
  GlobalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string what = GoMethod(req.Method) + " \"" + req.URL + "\"";
  if (!curl) return std::unexpected(Errorf("{}: cannot start a transfer", what));
  CURL* c = curl.get();
  Transfer t;
  char curl_error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects as a standard client follows them: at most 10, a 301/302/303 answer to a POST
  // continues as a GET, 307/308 repeat the request.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (req.Method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }
  struct curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.Header) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // libcurl would otherwise hold a POST body back for a 100-continue answer.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<struct curl_slist, void (*)(struct curl_slist*)> header_list(headers,
                                                                               curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    std::string reason = t.over_cap ? "answer exceeds " + std::to_string(kMaxAnswerBytes) + " bytes"
                         : curl_error[0] != '\0' ? curl_error
                                                 : curl_easy_strerror(rc);
    if (status == 0) return std::unexpected(Errorf("{}: {}", what, reason));
    return HttpResponse{.StatusCode = status, .BodyError = Errorf("{}: {}", what, reason)};
  }
  return HttpResponse{.StatusCode = status, .Body = std::move(t.body)};
}

Result<RepoKey> GetKey(const std::string& gatekeeper_url, const std::string& cert_pem,
                       const std::string& key_pem, const std::string& intermediates_pem) {
  auto nonce_url = JoinURLPath(gatekeeper_url, "/api/v1/gatekeeper/nonce");
  if (!nonce_url) {
    return std::unexpected(PlainWrap(nonce_url.error(), "failed to parse the gatekeeper URL"));
  }
  ZARN_ASSIGN_OR_RETURN(std::string key_url,
                        JoinURLPath(gatekeeper_url, "/api/v1/gatekeeper/operations/get-key"));

  auto block = pki::DecodeFirstPem(cert_pem);
  if (!block || block->type != "CERTIFICATE") {
    return std::unexpected(PlainError("failed to decode the certificate PEM block"));
  }
  auto cert = pki::Certificate::ParseDer(block->bytes);
  if (!cert) return std::unexpected(PlainWrap(cert.error(), "failed to decode the certificate"));
  std::string issuer = cert->SubjectCommonName();
  auto key = pki::Key::ParseRsaPrivateKeyPem(key_pem);
  if (!key) return std::unexpected(PlainWrap(key.error(), "failed to decode the certificate key"));

  auto nonce = SendRequest({.Method = "GET", .URL = *nonce_url});
  if (!nonce) return std::unexpected(PlainWrap(nonce.error(), "get-nonce request failed"));
  if (nonce->StatusCode != 200) {
    return std::unexpected(
        Errorf("get-nonce request failed with status-code: {}", nonce->StatusCode));
  }
  if (nonce->BodyError) {
    return std::unexpected(PlainWrap(nonce->BodyError, "failed reading the get-nonce resp"));
  }

  int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count() +
                60;
  std::string claims = "{\"exp\":" + std::to_string(exp) + ",\"iss\":" + json::Quote(issuer) +
                       ",\"jti\":" + json::Quote(nonce->Body) + "}";
  auto token = pki::SignJwtPS512(*key, claims);
  if (!token) return std::unexpected(PlainWrap(token.error(), "failed signing the jwt token"));

  std::vector<FormValue> form;
  form.push_back({.Name = "token", .Value = *token});
  form.push_back({.Name = "cert.pem", .Value = cert_pem});
  form.push_back({.Name = "cert-bundle.crt", .Value = intermediates_pem});
  auto req = MultipartFormDataRequest(key_url, std::move(form));
  if (!req) {
    return std::unexpected(PlainWrap(req.error(), "failed to create the get-key request"));
  }
  req->Header.emplace_back("Accept", "application/json");

  auto resp = SendRequest(*req);
  if (!resp) return std::unexpected(PlainWrap(resp.error(), "get-key request failed"));
  if (resp->StatusCode != 200) {
    return std::unexpected(Errorf("get-key request failed with status-code: {}", resp->StatusCode));
  }
  // The answer is decoded as it is read, so a body cut short is a decoding failure.
  auto repo_key = resp->BodyError ? Result<RepoKey>(std::unexpected(resp->BodyError))
                                  : DecodeRepoKey(resp->Body);
  if (!repo_key) {
    return std::unexpected(PlainWrap(repo_key.error(), "failed parsing the get-key response"));
  }
  return repo_key;
}

}  // namespace zarn::deployment
