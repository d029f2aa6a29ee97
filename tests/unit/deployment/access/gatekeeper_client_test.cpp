/*
 * Runs GetKey against a scripted gatekeeper and checks both its result and the requests it sent.
 * The exchange has two steps, a GET for a nonce and then a get-key request with signed claims and
 * the certificates; a failure in the first ends it before the second. The fixture's server keeps a
 * record of the requests, which tests read after the call. The input and time-out tests do without
 * that server and use a port where nobody listens and a socket that stays silent.
 */
#include "deployment/access/gatekeeper_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/fixture.h"
#include "support/gatekeeper.h"
#include "support/pki.h"

namespace zarn::deployment {
namespace {

using testing::SharedTestPki;

// The get-key answer for the tests that do not script their own. The key "unknown" must not make
// decoding fail.
const nlohmann::json kAnswer = {{"helm_repo_base_url", "https://repo.example/artifactory/"},
                                {"registry_base_url", "registry.example:5000"},
                                {"user", "node-7"},
                                {"key", "s3cret"},
                                {"expires_in", 3600},
                                {"unknown", true}};

class GatekeeperClientTest : public ::testing::Test {
 protected:
  // Call it inside ASSERT_NO_FATAL_FAILURE: a failed ASSERT leaves only this helper, and the test
  // would otherwise go on without a server.
  void Start(nlohmann::json config) {
    std::string err = server_.Start(std::move(config));
    ASSERT_EQ(err, "");
  }
  // Must stay declared before server_, which is constructed from it; the folder then also outlives
  // the server.
  testing::TempDir dir_;
  testing::Gatekeeper server_{dir_};
};

TEST_F(GatekeeperClientTest, ExchangesASignedNonceForTheKey) {
  ASSERT_NO_FATAL_FAILURE(Start({{"answer", kAnswer}}));
  const auto& pki = SharedTestPki();
  // One path segment with a trailing slash, and a query that stays on both requests.
  auto key = GetKey(server_.Url("/gk/?site=1"), pki.signer.cert_pem, pki.signer.key_pem,
                    pki.intermediate.cert_pem);
  ASSERT_TRUE(key.has_value()) << key.error().Text() << "\n" << server_.Requests().back().dump();
  EXPECT_EQ(key->helm_repo_base_url, "https://repo.example/artifactory/");
  EXPECT_EQ(key->registry_base_url, "registry.example:5000");
  EXPECT_EQ(key->user, "node-7");
  EXPECT_EQ(key->key, "s3cret");
  EXPECT_EQ(key->expires_in, 3600u);

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The API path goes between the path and the query of the base URL, with a single slash at the
  // joint: "/gk/?site=1" becomes "/gk/api/v1/gatekeeper/nonce?site=1".
  EXPECT_EQ(requests[0]["path"], "/gk/api/v1/gatekeeper/nonce?site=1");
  EXPECT_EQ(requests[1]["path"], "/gk/api/v1/gatekeeper/operations/get-key?site=1");
  EXPECT_EQ(requests[1]["status"], 200) << requests[1].dump();
  EXPECT_EQ(requests[1]["claims"]["iss"], "package signer");
  EXPECT_EQ(requests[1]["fields"]["cert.pem"], pki.signer.cert_pem);
  EXPECT_EQ(requests[1]["fields"]["cert-bundle.crt"], pki.intermediate.cert_pem);
  EXPECT_EQ(requests[1]["accept"], "application/json");
}

TEST_F(GatekeeperClientTest, KeyOfAnotherCertificateIsRefusedByTheGatekeeper) {
  ASSERT_NO_FATAL_FAILURE(Start({{"answer", kAnswer}}));
  const auto& pki = SharedTestPki();
  auto key = GetKey(server_.Url(), pki.signer.cert_pem, pki.other_signer.key_pem,
                    pki.intermediate.cert_pem);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().Text(), "get-key request failed with status-code: 401");
  auto requests = server_.Requests();
  // Both requests go out, because the client does not compare the key with the certificate. The
  // mismatch comes to light only when the server checks the signature.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["reason"], "bad signature");
}

TEST_F(GatekeeperClientTest, NonceWithoutContentEndsTheExchange) {
  // 204 is a success status but brings no nonce to sign, so the client has to treat it as a
  // failure and must not go on to get-key.
  ASSERT_NO_FATAL_FAILURE(Start({{"answer", kAnswer}, {"nonce_status", 204}}));
  const auto& pki = SharedTestPki();
  auto key =
      GetKey(server_.Url(), pki.signer.cert_pem, pki.signer.key_pem, pki.intermediate.cert_pem);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().Text(), "get-nonce request failed with status-code: 204");
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
}

TEST_F(GatekeeperClientTest, AnswersThatAreNoRepoKey) {
  const auto& pki = SharedTestPki();
  struct Case {
    std::string raw;
    std::string error;  // empty: decodes
    RepoKey want;
  };
  // The error texts follow the wording of Go's JSON decoder. "USER" fills user, since keys match
  // without regard to case, and both null and {} decode to an empty RepoKey. As expires_in is
  // unsigned, -5 is refused rather than wrapped to a huge number.
  std::vector<Case> cases = {
      {R"({"USER":"u","expires_in":1})", "", {.user = "u", .expires_in = 1}},
      {"null", "", {}},
      {"{}", "", {}},
      {"<html><body>Service Unavailable</body></html>",
       "failed parsing the get-key response: invalid character '<' looking for beginning of "
       "value"},
      {"not json",
       "failed parsing the get-key response: invalid character 'o' in literal null (expecting "
       "'u')"},
      {"", "failed parsing the get-key response: unexpected end of JSON input"},
      {"[]",
       "failed parsing the get-key response: json: cannot unmarshal array into Go value of "
       "type RepoKey"},
      {R"({"expires_in":-5})",
       "failed parsing the get-key response: json: cannot unmarshal number into Go struct field "
       "RepoKey.expires_in of type uint64"},
      {R"({"key":7})",
       "failed parsing the get-key response: json: cannot unmarshal number into "
       "Go struct field RepoKey.key of type string"},
  };
  nlohmann::json raw = nlohmann::json::array();
  // The server gets all raw answers at once, in the order of the cases. Each call then picks its
  // own with ?answer=i, which reaches the get-key request because the query stays on both
  // requests.
  for (const Case& c : cases) raw.push_back(c.raw);
  ASSERT_NO_FATAL_FAILURE(Start({{"answers_raw", raw}}));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.raw);
    auto key = GetKey(server_.Url("/?answer=" + std::to_string(i)), pki.signer.cert_pem,
                      pki.signer.key_pem, pki.intermediate.cert_pem);
    if (c.error.empty()) {
      ASSERT_TRUE(key.has_value()) << key.error().Text();
      EXPECT_EQ(key->user, c.want.user);
      EXPECT_EQ(key->expires_in, c.want.expires_in);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().Text(), c.error);
    }
  }
}

TEST(GatekeeperClientInputTest, RefusedBeforeAnyRequest) {
  const auto& pki = SharedTestPki();
  // Nothing listens on port 1: a request that went out would fail differently.
  const std::string url = "http://127.0.0.1:1/";
  // The PEM frame and its base64 are well formed but hold no certificate, so the block decodes and
  // the x509 step is the one that fails.
  const std::string garbage_cert =
      "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name, url, cert, key, error_prefix;
  };
  // The last case has valid input and does go out. Its "get-nonce request failed" is what the
  // other cases would show if their input were not refused first.
  std::vector<Case> cases = {
      {"first block is a key", url, pki.signer.key_pem + pki.signer.cert_pem, pki.signer.key_pem,
       "failed to decode the certificate PEM block"},
      {"no PEM", url, "cert", pki.signer.key_pem, "failed to decode the certificate PEM block"},
      {"certificate that does not parse", url, garbage_cert, pki.signer.key_pem,
       "failed to decode the certificate: x509: "},
      {"key is a certificate", url, pki.signer.cert_pem, pki.signer.cert_pem,
       "failed to decode the certificate key: key must be a PEM encoded PKCS1 or PKCS8 key"},
      {"URL", "http://[::1", pki.signer.cert_pem, pki.signer.key_pem,
       "failed to parse the gatekeeper URL: parse \"http://[::1\": "},
      {"nobody listens", url, pki.signer.cert_pem, pki.signer.key_pem,
       "get-nonce request failed: Get \"http://127.0.0.1:1/api/v1/gatekeeper/nonce\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = GetKey(c.url, c.cert, c.key, "");
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(key.error().Text().starts_with(c.error_prefix)) << key.error().Text();
    // These errors carry no user message, so their technical text is not offered to a user.
    EXPECT_EQ(GetMessage(key.error()), "");
  }
}

// A gatekeeper that takes the connection and never answers ends the exchange at its time-out.
TEST(GatekeeperClientTimeoutTest, SilentGatekeeperEndsAtTheTimeOut) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed struct leaves sin_port at 0, so bind picks a free port; getsockname below reads it
  // back for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(listener, 4);  // the kernel completes the handshake; nobody reads or answers
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  const auto& pki = testing::SharedTestPki();
  auto start = std::chrono::steady_clock::now();
  // The connection is made at once, so it is the total time-out of 300 ms that has to end the wait
  // for an answer.
  auto key = GetKey(url, pki.signer.cert_pem, pki.signer.key_pem, pki.intermediate.cert_pem,
                    {.connect_timeout_ms = 300, .total_timeout_ms = 300});
  auto took = std::chrono::steady_clock::now() - start;
  ::close(listener);
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(key.error().Text().starts_with("get-nonce request failed: Get \"" + url +
                                             "api/v1/gatekeeper/nonce\": "))
      << key.error().Text();
  // The limit is far above 300 ms to leave room for a slow machine; it only has to tell a time-out
  // from a hang.
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zarn::deployment
