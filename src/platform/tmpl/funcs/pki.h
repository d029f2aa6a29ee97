#pragma once

// Keys and certificates for Sprig's crypto functions, with OpenSSL: the PEM forms Go writes
// (PKCS#1 "RSA PRIVATE KEY", SEC1 "EC PRIVATE KEY", "DSA PRIVATE KEY", PKCS#8 "PRIVATE KEY"),
// and X.509 certificates with the fields Sprig's certificate functions give them.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarn::tmpl::funcs {

// An owned private key (EVP_PKEY).
class PrivateKey {
 public:
  enum class Type { kRSA, kEC, kDSA, kEd25519, kOther };

  PrivateKey();
  ~PrivateKey();
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;

  static Result<PrivateKey> GenerateRSA(int bits);
  static Result<PrivateKey> GenerateECP256();
  static Result<PrivateKey> GenerateEd25519();
  static Result<PrivateKey> GenerateDSA();
  // Sprig's parsePrivateKeyPEM, with its error texts.
  static Result<PrivateKey> ParsePEM(std::string_view pem);

  Type type() const;
  // The PEM block Go's pemBlockForKey writes for this key.
  Result<std::string> ToPEM() const;

  void* raw() const { return key_; }
  // Takes ownership of an EVP_PKEY.
  static PrivateKey Adopt(void* evp_pkey) {
    PrivateKey k;
    k.key_ = evp_pkey;
    return k;
  }

 private:
  void* key_ = nullptr;  // EVP_PKEY*
};

// One decoded PEM block (Go's pem.Decode of the first block).
struct PEMBlock {
  std::string type;
  std::string bytes;
};
bool DecodePEM(std::string_view text, PEMBlock* out);
std::string EncodePEM(std::string_view type, std::string_view der);

struct CertRequest {
  std::string cn;
  std::vector<std::string> ips;  // already checked to be IP addresses
  std::vector<std::string> dns;
  long long days_valid = 0;
  bool is_ca = false;
};

// Creates a certificate for `subject_key`, signed by `signer_key` with `parent_pem` as issuer
// (empty: self-signed). Returns the certificate PEM. Errors read like Go's
// ("x509: certificate private key does not implement crypto.Signer", ...).
Result<std::string> CreateCertificate(const CertRequest& req, const PrivateKey& subject_key,
                                      const std::string& parent_pem, const PrivateKey& signer_key);

// Whether the DER bytes parse as a certificate; the parse error otherwise.
Result<void> CheckCertificateDER(std::string_view der);

// Go's net.ParseIP acceptance.
bool ValidIP(const std::string& s);

}  // namespace zarn::tmpl::funcs
