#pragma once

// X.509 certificates, pools of them, and path validation.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/pki/key.h"

typedef struct x509_st X509;

namespace zarn::pki {

class Certificate {
 public:
  // Parses one DER certificate; the error carries OpenSSL's reason.
  [[nodiscard]] static Result<Certificate> ParseDer(std::string_view der);

  X509* get() const { return x509_.get(); }
  // The subject's (last) common name, or "".
  std::string SubjectCommonName() const;
  // The subject public key; fails when the certificate's key cannot be read.
  [[nodiscard]] Result<Key> PublicKey() const;

 private:
  struct Free {
    void operator()(X509* p) const;
  };
  std::unique_ptr<X509, Free> x509_;
};

class CertPool {
 public:
  // Adds every "CERTIFICATE" block of the PEM text that parses; other blocks and certificates
  // that do not parse are skipped. Answers how many were added.
  size_t AddPem(std::string_view pem);
  void Add(Certificate cert) { certs_.push_back(std::move(cert)); }
  size_t size() const { return certs_.size(); }
  const std::vector<Certificate>& certs() const { return certs_; }

 private:
  std::vector<Certificate> certs_;
};

// Path validation of `leaf` at the current time: a chain through certificates of
// `intermediates` to any certificate of `roots` (which need not be self-signed), with validity
// periods, signatures, CA basic constraints and path lengths checked; no host name, no
// revocation. Then the extended key usage rule: every certificate of the built chain that
// carries an extended key usage extension must allow TLS server authentication or any usage.
// Errors: "x509: <OpenSSL's reason>" for a chain that cannot be built or validated;
// "x509: certificate specifies an incompatible key usage" for the usage rule.
[[nodiscard]] Result<void> VerifyChain(const Certificate& leaf, const CertPool& intermediates,
                                       const CertPool& roots);

}  // namespace zarn::pki
