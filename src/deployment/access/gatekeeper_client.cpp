#include "deployment/access/gatekeeper_client.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/golang/path.h"
#include "platform/golang/strings.h"
#include "platform/golang/url.h"
#include "platform/http/client.h"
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

// The URL with `elem` joined to its path and the result cleaned; scheme, host, user information
// and query stay as they are.
Result<std::string> JoinURLPath(const std::string& url, std::string_view elem) {
  ZARN_ASSIGN_OR_RETURN(golang::URL u, golang::ParseURL(url));
  ZARN_TRY(u.SetEscapedPath(golang::PathClean(u.EscapedPath() + "/" + std::string(elem))));
  return u.String();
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
    key.expires_in = static_cast<uint64_t>(f);
    return {};
  };
  ZARN_TRY(json::DecodeJSON(body, {"RepoKey",
                                   {json::String("helm_repo_base_url", &key.helm_repo_base_url),
                                    json::String("registry_base_url", &key.registry_base_url),
                                    json::String("user", &key.user), json::String("key", &key.key),
                                    json::Custom("expires_in", expires_in)}}));
  return key;
}

// An answer whose head arrived; `body_error` is set when its body could not be read whole (or
// passed the cap).
struct Answer {
  long status = 0;
  std::string body;
  Error body_error;
};

// Sends with the system trust store, the proxy variables, the exchange's time-outs, up to 10
// redirects followed (a 301/302/303 answer to a POST goes on as a GET, 307/308 repeat the
// request), no client certificate, no cookies. Fails only when no answer head arrived:
// `<Method> "<url>": <reason>`, the method written as Go's client does ("Get", "Post").
Result<Answer> Send(http::Client& client, const http::ClientRequest& req) {
  std::string what = GoMethod(req.method) + " \"" + req.url + "\"";
  auto sent = client.Send(req);
  if (!sent) {
    const http::ClientFailure& f = sent.error();
    std::string reason = f.kind == http::FailureKind::kBodyTooLarge
                             ? "answer exceeds " + std::to_string(kMaxAnswerBytes) + " bytes"
                             : f.text;
    if (f.status == 0) return std::unexpected(Errorf("{}: {}", what, reason));
    return Answer{.status = f.status, .body_error = Errorf("{}: {}", what, reason)};
  }
  return Answer{.status = sent->status, .body = std::move(sent->body)};
}

}  // namespace

Result<RepoKey> GetKey(const std::string& gatekeeper_url, const std::string& cert_pem,
                       const std::string& key_pem, const std::string& intermediates_pem,
                       const GatekeeperLimits& limits) {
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

  http::Client client(http::ClientOptions{.connect_timeout_ms = limits.connect_timeout_ms,
                                          .total_timeout_ms = limits.total_timeout_ms,
                                          .max_body_bytes = kMaxAnswerBytes,
                                          .follow_redirects = true});
  auto nonce = Send(client, {.method = "GET", .url = *nonce_url});
  if (!nonce) return std::unexpected(PlainWrap(nonce.error(), "get-nonce request failed"));
  if (nonce->status != 200) {
    return std::unexpected(Errorf("get-nonce request failed with status-code: {}", nonce->status));
  }
  if (nonce->body_error) {
    return std::unexpected(PlainWrap(nonce->body_error, "failed reading the get-nonce resp"));
  }

  int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count() +
                60;
  std::string claims = "{\"exp\":" + std::to_string(exp) + ",\"iss\":" + json::Quote(issuer) +
                       ",\"jti\":" + json::Quote(nonce->body) + "}";
  auto token = pki::SignJwtPS512(*key, claims);
  if (!token) return std::unexpected(PlainWrap(token.error(), "failed signing the jwt token"));

  std::vector<FormValue> form;
  form.push_back({.name = "token", .value = *token});
  form.push_back({.name = "cert.pem", .value = cert_pem});
  form.push_back({.name = "cert-bundle.crt", .value = intermediates_pem});
  auto req = MultipartFormDataRequest(key_url, std::move(form));
  if (!req) {
    return std::unexpected(PlainWrap(req.error(), "failed to create the get-key request"));
  }
  req->headers.Add("Accept", "application/json");

  auto resp = Send(client, *req);
  if (!resp) return std::unexpected(PlainWrap(resp.error(), "get-key request failed"));
  if (resp->status != 200) {
    return std::unexpected(Errorf("get-key request failed with status-code: {}", resp->status));
  }
  // The answer is decoded as it is read, so a body cut short is a decoding failure.
  auto repo_key = resp->body_error ? Result<RepoKey>(std::unexpected(resp->body_error))
                                   : DecodeRepoKey(resp->body);
  if (!repo_key) {
    return std::unexpected(PlainWrap(repo_key.error(), "failed parsing the get-key response"));
  }
  return repo_key;
}

}  // namespace zarn::deployment
