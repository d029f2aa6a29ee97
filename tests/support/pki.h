#pragma once

// Certificates and keys for tests, made with OpenSSL's API: RSA keys, self-signed roots and
// certificates issued by another test certificate, with CA flags, extended key usages and
// validity periods of the test's choice.

#include <openssl/types.h>

#include <string>
#include <vector>

namespace zarn::testing {

// The first private key or certificate of a PEM text, or null; the caller frees it.
EVP_PKEY* ReadPemKey(const std::string& pem);
X509* ReadPemCert(const std::string& pem);

struct TestCert {
  std::string cert_pem;
  std::string key_pem;  // PKCS #8 "PRIVATE KEY"
};

struct CertSpec {
  std::string common_name;
  bool ca = false;
  // Extended key usages by OpenSSL short name ("serverAuth", "codeSigning",
  // "anyExtendedKeyUsage"); none: no extension at all.
  std::vector<std::string> extended_key_usage;
  int not_before_days = -1;  // relative to now
  int not_after_days = 365;
  // Small keys keep the tests quick; the signers of SharedTestPki use 2048 bits.
  int key_bits = 1024;
};

// A certificate for `spec`, issued by `issuer` or self-signed when it is null.
TestCert MakeTestCert(const CertSpec& spec, const TestCert* issuer = nullptr);

// One set made once per process (key generation is the slow part): root -> intermediate ->
// signers, and a second root with a signer of its own.
struct TestPkiSet {
  TestCert root;
  TestCert intermediate;
  TestCert signer;              // no extended key usage extension
  TestCert server_signer;       // serverAuth
  TestCert code_signer;         // codeSigning only
  TestCert expired_signer;      // valid until yesterday
  TestCert root_signed_signer;  // issued directly by the root
  TestCert other_root;
  TestCert other_signer;  // issued by other_root
};
const TestPkiSet& SharedTestPki();

}  // namespace zarn::testing
