/*
 * Checks a signer's certificate against two PEM bundles, and a signature against the SHA-512
 * digest of a stream. The two functions share no state, and DigestVerifyBytes does not look at the
 * certificate's chain: only CertVerifyBytes does, so a caller that needs both answers must pass
 * the same certificate text to both. Each stops at its first failing step and returns that step's
 * message.
 */
#include "deployment/package/package_verify.h"

#include "platform/pki/certificate.h"
#include "platform/pki/pem.h"
#include "platform/pki/rsa_pss.h"

namespace zarn::deployment {

Result<void> CertVerifyBytes(std::string_view roots_pem, std::string_view intermediaries_pem,
                             std::string_view cert_pem) {
  pki::CertPool roots;
  if (roots.AddPem(roots_pem) == 0) {
    return std::unexpected(New("failed to parse the roots certificate-bundle"));
  }
  pki::CertPool intermediaries;
  // An empty intermediaries bundle is an error of its own, even for a certificate that a root
  // signed directly.
  if (intermediaries.AddPem(intermediaries_pem) == 0) {
    return std::unexpected(New("failed to parse the intermediaries certificate-bundle"));
  }
  auto block = pki::DecodeFirstPem(cert_pem);
  if (!block || block->type != "CERTIFICATE") {
    return std::unexpected(New("failed to decode the PEM block containing the certificate"));
  }
  auto cert = pki::Certificate::ParseDer(block->bytes);
  if (!cert) return std::unexpected(Wrap(cert.error(), "failed to parse the certificate"));
  if (auto ok = pki::VerifyChain(*cert, intermediaries, roots); !ok) {
    return std::unexpected(Wrap(ok.error(), "failed to verify the certificate"));
  }
  return {};
}

Result<void> DigestVerifyBytes(std::string_view cert_pem, std::string_view signature,
                               std::FILE* content) {
  auto block = pki::DecodeFirstPem(cert_pem);
  if (!block || block->type != "CERTIFICATE") {
    return std::unexpected(New("failed to decode the PEM block containing public certificate"));
  }
  auto cert = pki::Certificate::ParseDer(block->bytes);
  // The parser's reason is dropped here, while CertVerifyBytes wraps it.
  if (!cert) return std::unexpected(New("failed to parse the public certificate"));
  auto key = cert->PublicKey();
  if (!key || !key->IsRsa()) {
    return std::unexpected(New("failed to read the public-key - not an RSA public-key"));
  }
  // Hashing consumes the stream, so another check of the same content needs a rewind first.
  std::string digest = pki::Sha512OfFile(content);
  if (auto ok = pki::VerifyPssSha512(*key, digest, signature); !ok) {
    return std::unexpected(Wrap(ok.error(), "verification failed"));
  }
  return {};
}

}  // namespace zarn::deployment
