/*
 * Tests RSA-PSS signing and verification with SHA-512, the loading of RSA private keys, and PS512
 * tokens. The project's own functions are checked against two helpers that call OpenSSL directly
 * with one fixed salt length, which shows what salt a signature carries and lets the verifier meet
 * salts its own signer does not produce. Keys come from the shared test PKI, the private half from
 * the key PEM and the public half from the matching certificate. Signing and verification take the
 * SHA-512 digest, not the message.
 */
#include "platform/pki/rsa_pss.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include "platform/golang/base64.h"
#include "platform/pki/certificate.h"
#include "platform/pki/jwt.h"
#include "platform/pki/pem.h"
#include "support/pki.h"

namespace zarn::pki {
namespace {

using testing::SharedTestPki;

Key PrivateKey(const testing::TestCert& c) { return Key::ParseRsaPrivateKeyPem(c.key_pem).value(); }
Key PublicKey(const testing::TestCert& c) {
  return Certificate::ParseDer(DecodeFirstPem(c.cert_pem).value().bytes)->PublicKey().value();
}

// Verifies with OpenSSL directly and one fixed salt length.
bool VerifiesWithSalt(const Key& key, std::string_view digest, std::string_view sig, int salt) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  EVP_PKEY_verify_init(ctx);
  // The PSS padding has to be set before the salt length, which OpenSSL accepts only in that mode.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha512());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha512());
  EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt);
  // EVP_PKEY_verify gives 0 for a mismatch and may give a negative value for other failures, so
  // only 1 counts as verified.
  bool ok =
      EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                      reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Signs with OpenSSL directly and one fixed salt length.
std::string SignWithSalt(const Key& key, std::string_view digest, int salt) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha512());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha512());
  EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt);
  std::string sig(key.SizeBytes(), '\0');
  // On input len is the room in the buffer, on return the bytes written, to which the string is
  // then cut.
  size_t len = sig.size();
  EXPECT_EQ(EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                          reinterpret_cast<const unsigned char*>(digest.data()), digest.size()),
            1);
  EVP_PKEY_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

TEST(RsaPssTest, Sha512MatchesKnownDigest) {
  // sha512("abc") starts ddaf35a1 and ends a54ca49f.
  std::string d = Sha512Of("abc");
  ASSERT_EQ(d.size(), kSha512Size);
  // The cast matters where char is signed: the byte 0xdd would otherwise compare as a negative
  // number.
  EXPECT_EQ(static_cast<unsigned char>(d[0]), 0xdd);
  EXPECT_EQ(static_cast<unsigned char>(d[63]), 0x9f);
  Sha512 h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.Final(), d);
}

TEST(RsaPssTest, SignsWithTheLargestSaltAndVerifiesAnySalt) {
  const auto& pki = SharedTestPki();
  Key priv = PrivateKey(pki.signer);
  Key pub = PublicKey(pki.signer);
  std::string digest = Sha512Of("charts archive bytes");
  auto sig = SignPssSha512(priv, digest);
  ASSERT_TRUE(sig.has_value()) << sig.error().Text();
  ASSERT_EQ(sig->size(), 256u);
  // The largest salt is the 256-byte modulus less the 64-byte digest and 2 further bytes, 256 - 66
  // = 190. The check for 64 must fail, or the signer would be using a salt as long as the digest.
  EXPECT_TRUE(VerifiesWithSalt(pub, digest, *sig, 256 - 66));
  EXPECT_FALSE(VerifiesWithSalt(pub, digest, *sig, 64));
  EXPECT_TRUE(VerifyPssSha512(pub, digest, *sig).has_value());

  for (int salt : {0, 32, 64}) {
    SCOPED_TRACE(salt);
    EXPECT_TRUE(VerifyPssSha512(pub, digest, SignWithSalt(priv, digest, salt)).has_value());
  }
}

TEST(RsaPssTest, RejectsWrongKeyDigestOrSignature) {
  const auto& pki = SharedTestPki();
  Key pub = PublicKey(pki.signer);
  std::string digest = Sha512Of("content");
  std::string sig = SignPssSha512(PrivateKey(pki.signer), digest).value();
  std::string flipped = sig;
  flipped[100] ^= 1;
  struct Case {
    std::string name;
    Key key;
    std::string digest;
    std::string sig;
  };
  Case cases[] = {
      {"other key", PublicKey(pki.other_signer), digest, sig},
      {"other digest", PublicKey(pki.signer), Sha512Of("content!"), sig},
      {"flipped signature byte", PublicKey(pki.signer), digest, flipped},
      {"short signature", PublicKey(pki.signer), digest, sig.substr(1)},
      {"empty signature", PublicKey(pki.signer), digest, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gives the same text, so a caller cannot tell a wrong key from a damaged signature.
    auto r = VerifyPssSha512(c.key, c.digest, c.sig);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "crypto/rsa: verification error");
  }
}

TEST(RsaPssTest, PrivateKeyForms) {
  const auto& pki = SharedTestPki();
  // k has to outlive pkey, a pointer borrowed from it that is not freed here.
  Key k = PrivateKey(pki.signer);
  // The same key in PKCS #1 form.
  EVP_PKEY* pkey = k.get();
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr),
            1);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data points into the BIO's own memory, so the bytes are copied before BIO_free.
  std::string pkcs1(data, len);
  BIO_free(bio);
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  auto k1 = Key::ParseRsaPrivateKeyPem(pkcs1);
  ASSERT_TRUE(k1.has_value()) << k1.error().Text();
  EXPECT_EQ(k1->PublicPem(), k.PublicPem());

  // A well-formed private key of another algorithm, so it gets past the check of the PEM form and
  // earns the separate RSA message.
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, ec, nullptr, nullptr, 0, nullptr, nullptr);
  len = BIO_get_mem_data(bio, &data);
  std::string ec_pem(data, len);
  BIO_free(bio);
  EVP_PKEY_free(ec);

  struct Case {
    std::string name, pem, error;
  };
  Case bad[] = {
      {"certificate", pki.signer.cert_pem, "key must be a PEM encoded PKCS1 or PKCS8 key"},
      {"no PEM", "key", "key must be a PEM encoded PKCS1 or PKCS8 key"},
      {"EC key", ec_pem, "key is not a valid RSA private key"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = Key::ParseRsaPrivateKeyPem(c.pem);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(JwtTest, CompactPS512Token) {
  const auto& pki = SharedTestPki();
  std::string claims = R"({"exp":1700000060,"iss":"package signer","jti":"n0nce"})";
  auto token = SignJwtPS512(PrivateKey(pki.signer), claims);
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  size_t dot1 = token->find('.');
  size_t dot2 = token->find('.', dot1 + 1);
  // Without any dot, dot1 + 1 wraps to 0 and the second search also ends in npos, so this one
  // check covers both dots.
  ASSERT_NE(dot2, std::string::npos);
  using golang::Base64Decode;
  using golang::Base64Encoding;
  EXPECT_EQ(Base64Decode(token->substr(0, dot1), Base64Encoding::kRawURL).value(),
            R"({"alg":"PS512","typ":"JWT"})");
  EXPECT_EQ(Base64Decode(token->substr(dot1 + 1, dot2 - dot1 - 1), Base64Encoding::kRawURL).value(),
            claims);
  auto sig = Base64Decode(token->substr(dot2 + 1), Base64Encoding::kRawURL);
  ASSERT_TRUE(sig.has_value());
  // The signature covers the encoded header and payload with the dot between them, not the decoded
  // JSON.
  EXPECT_TRUE(
      VerifyPssSha512(PublicKey(pki.signer), Sha512Of(token->substr(0, dot2)), *sig).has_value());
}

}  // namespace
}  // namespace zarn::pki
