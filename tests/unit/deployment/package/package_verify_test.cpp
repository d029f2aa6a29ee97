/*
 * Exercises two verification steps: a certificate checked against root and intermediate bundles,
 * and a signature checked against the bytes left in an open file. Both tests take keys and
 * certificates from one shared test PKI and compare the exact error messages, which tells apart
 * the step that failed. The signature test also depends on the stream position, which has to be
 * set before a call.
 */
#include "deployment/package/package_verify.h"

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "platform/pki/key.h"
#include "platform/pki/rsa_pss.h"
#include "support/pki.h"

namespace zarn::deployment {
namespace {

using testing::SharedTestPki;

// The PEM framing is intact but the body is no certificate, so this gets past PEM decoding and
// fails one step later, at parsing.
const std::string kGarbageCert =
    "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";

TEST(CertVerifyBytesTest, BundleAndCertificateErrors) {
  const auto& pki = SharedTestPki();
  struct Case {
    std::string name, roots, intermediaries, cert;
    std::vector<std::string> messages;  // empty: trusted
  };
  // Inputs are checked in the order roots, intermediaries, certificate: three empty strings give
  // the message about the roots. In the last case everything parses, and only the chain to the
  // given root fails.
  std::vector<Case> cases = {
      {"trusted", pki.root.cert_pem, pki.intermediate.cert_pem, pki.signer.cert_pem, {}},
      {"roots without certificates",
       pki.root.key_pem,
       pki.intermediate.cert_pem,
       pki.signer.cert_pem,
       {"failed to parse the roots certificate-bundle"}},
      {"roots checked first", "", "", "", {"failed to parse the roots certificate-bundle"}},
      {"garbage-only bundle",
       pki.root.cert_pem,
       kGarbageCert,
       pki.signer.cert_pem,
       {"failed to parse the intermediaries certificate-bundle"}},
      {"no PEM",
       pki.root.cert_pem,
       pki.intermediate.cert_pem,
       "cert",
       {"failed to decode the PEM block containing the certificate"}},
      {"certificate that does not parse",
       pki.root.cert_pem,
       pki.intermediate.cert_pem,
       kGarbageCert,
       {"failed to parse the certificate"}},
      {"untrusted",
       pki.other_root.cert_pem,
       pki.intermediate.cert_pem,
       pki.signer.cert_pem,
       {"failed to verify the certificate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CertVerifyBytes(c.roots, c.intermediaries, c.cert);
    if (c.messages.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(GetMessages(r.error()), c.messages);
    EXPECT_EQ(GetHTTPStatus(r.error()), 0);
  }
}

TEST(DigestVerifyBytesTest, ReadsFromTheCurrentPositionToTheEnd) {
  const auto& pki = SharedTestPki();
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::tmpfile(), std::fclose);
  ASSERT_TRUE(f);
  std::string content = "prefix|the signed bytes";
  std::fwrite(content.data(), 1, content.size(), f.get());
  auto key = pki::Key::ParseRsaPrivateKeyPem(pki.signer.key_pem).value();
  // Only the 16 bytes after "prefix|" are hashed and signed.
  std::string sig = pki::SignPssSha512(key, pki::Sha512Of("the signed bytes")).value();

  // Offset 7 is the length of "prefix|". C also requires a positioning call like this between
  // writing to a stream and reading from it.
  std::fseek(f.get(), 7, SEEK_SET);
  auto ok = DigestVerifyBytes(pki.signer.cert_pem, sig, f.get());
  EXPECT_TRUE(ok.has_value()) << ok.error().Text();

  struct Case {
    std::string name, cert, sig;
    std::vector<std::string> messages;
  };
  std::vector<Case> cases = {
      {"no PEM", "cert", sig, {"failed to decode the PEM block containing public certificate"}},
      {"key block",
       pki.signer.key_pem,
       sig,
       {"failed to decode the PEM block containing public certificate"}},
      {"certificate that does not parse",
       kGarbageCert,
       sig,
       {"failed to parse the public certificate"}},
      {"another certificate", pki.other_signer.cert_pem, sig, {"verification failed"}},
      {"truncated signature", pki.signer.cert_pem, sig.substr(0, 255), {"verification failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous read ended at the end of the file. Without this seek the two signature cases
    // would fail on empty input and prove nothing about the certificate or the signature.
    std::fseek(f.get(), 7, SEEK_SET);
    auto r = DigestVerifyBytes(c.cert, c.sig, f.get());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(GetMessages(r.error()), c.messages) << r.error().Text();
  }
  // The whole file is not what was signed.
  std::rewind(f.get());
  EXPECT_FALSE(DigestVerifyBytes(pki.signer.cert_pem, sig, f.get()).has_value());
}

}  // namespace
}  // namespace zarn::deployment
