/*
 * Tests certificate pools, DER parsing, chain verification and the public key taken from a
 * certificate. Test certificates come as PEM text from the shared test PKI or from MakeTestCert,
 * and Parse turns one into a Certificate through the PEM decoder. The chain test runs a table in
 * which each row names a leaf, the two pools to check it against and the exact error text, so a
 * change in wording fails it as much as a change in outcome.
 */
#include "platform/pki/certificate.h"

#include <gtest/gtest.h>

#include "platform/pki/pem.h"
#include "support/pki.h"

namespace zarn::pki {
namespace {

using testing::CertSpec;
using testing::MakeTestCert;
using testing::SharedTestPki;
using testing::TestCert;

Certificate Parse(const TestCert& c) {
  auto cert = Certificate::ParseDer(DecodeFirstPem(c.cert_pem).value().bytes);
  EXPECT_TRUE(cert.has_value());
  return std::move(cert.value());
}

TEST(CertificateTest, PoolTakesOnlyCertificateBlocksThatParse) {
  const auto& pki = SharedTestPki();
  // The base64 body decodes to the text hello, so the block is sound PEM and must be dropped for
  // not being a certificate.
  std::string broken = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  CertPool pool;
  // AddPem returns the count added by that call: four blocks go in, the key and the broken one are
  // skipped, and the later key-only call gives 0 while the size stays 2.
  EXPECT_EQ(pool.AddPem(pki.root.cert_pem + pki.root.key_pem + broken + pki.intermediate.cert_pem),
            2u);
  EXPECT_EQ(pool.AddPem(pki.root.key_pem), 0u);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.certs()[1].SubjectCommonName(), "zarn test intermediate");
}

TEST(CertificateTest, ParseDerRejectsGarbage) {
  auto c = Certificate::ParseDer("not a certificate");
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Text().find("x509: malformed certificate"), std::string::npos)
      << c.error().Text();
}

TEST(CertificateTest, VerifyChain) {
  const auto& pki = SharedTestPki();
  // Intermediates that carry an extended key usage of their own.
  static const TestCert code_ca = MakeTestCert(
      {.common_name = "code ca", .ca = true, .extended_key_usage = {"codeSigning"}}, &pki.root);
  static const TestCert any_ca = MakeTestCert(
      {.common_name = "any ca", .ca = true, .extended_key_usage = {"anyExtendedKeyUsage"}},
      &pki.root);
  // Each child is signed by a certificate made above it, so the order of these statics matters.
  static const TestCert under_code_ca = MakeTestCert({.common_name = "under code"}, &code_ca);
  static const TestCert under_any_ca = MakeTestCert({.common_name = "under any"}, &any_ca);
  // Made without the ca flag, yet used as the issuer of the next certificate.
  static const TestCert leaf_as_ca = MakeTestCert({.common_name = "not a ca"}, &pki.intermediate);
  static const TestCert under_leaf = MakeTestCert({.common_name = "under leaf"}, &leaf_as_ca);

  struct Case {
    std::string name;
    const TestCert* leaf;
    std::string intermediates;
    std::string roots;
    std::string error;  // empty: verifies
  };
  const std::string inter = pki.intermediate.cert_pem;
  const std::string root = pki.root.cert_pem;
  const std::string eku = "x509: certificate specifies an incompatible key usage";
  // The row with the intermediate missing still fills that pool, but with a root that did not
  // issue the leaf. The anchor row shows that a trusted intermediate ends the chain without the
  // root above it.
  std::vector<Case> cases = {
      {"no extended key usage", &pki.signer, inter, root, ""},
      {"server auth", &pki.server_signer, inter, root, ""},
      {"code signing only", &pki.code_signer, inter, root, eku},
      {"expired", &pki.expired_signer, inter, root, "x509: certificate has expired"},
      {"another root", &pki.other_signer, inter, root,
       "x509: unable to get local issuer certificate"},
      {"intermediate missing", &pki.signer, pki.other_root.cert_pem, root,
       "x509: unable to get local issuer certificate"},
      {"issued by the root", &pki.root_signed_signer, inter, root, ""},
      {"root among several", &pki.signer, inter, pki.other_root.cert_pem + root, ""},
      {"intermediate as anchor", &pki.signer, "", inter, ""},
      {"intermediate allowing code signing only", &under_code_ca, code_ca.cert_pem, root, eku},
      {"intermediate allowing any usage", &under_any_ca, any_ca.cert_pem, root, ""},
      {"issuer that is no CA", &under_leaf, inter + leaf_as_ca.cert_pem, root,
       "x509: invalid CA certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertPool intermediates, roots;
    intermediates.AddPem(c.intermediates);
    roots.AddPem(c.roots);
    auto r = VerifyChain(Parse(*c.leaf), intermediates, roots);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(CertificateTest, PublicKeyMatchesTheSignerKey) {
  const auto& pki = SharedTestPki();
  auto pub = Parse(pki.signer).PublicKey();
  ASSERT_TRUE(pub.has_value());
  auto priv = Key::ParseRsaPrivateKeyPem(pki.signer.key_pem);
  ASSERT_TRUE(priv.has_value()) << priv.error().Text();
  EXPECT_TRUE(pub->IsRsa());
  // 256 bytes is a 2048-bit modulus.
  EXPECT_EQ(pub->SizeBytes(), 256);
  EXPECT_EQ(pub->PublicPem(), priv->PublicPem());
  EXPECT_NE(pub->PublicPem(), Parse(pki.other_signer).PublicKey()->PublicPem());
}

}  // namespace
}  // namespace zarn::pki
