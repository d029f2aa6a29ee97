#pragma once

// The trust checks of offline packages: the signer's certificate chain and the signatures of
// the inner archives.

#include <cstdio>
#include <string_view>

#include "base/error.h"

namespace zarn::deployment {

// Verifies the first PEM block of `cert_pem` (which must be a CERTIFICATE) against the
// certificates of `roots_pem`, with those of `intermediaries_pem` as the only possible links,
// at the current time; every certificate of the chain that carries an extended key usage must
// allow server authentication or any usage. User messages (no status): "failed to parse the
// roots certificate-bundle", "failed to parse the intermediaries certificate-bundle" (no
// certificate in the bundle), "failed to decode the PEM block containing the certificate",
// "failed to parse the certificate", "failed to verify the certificate" (the last two wrap the
// reason).
[[nodiscard]] Result<void> CertVerifyBytes(std::string_view roots_pem,
                                           std::string_view intermediaries_pem,
                                           std::string_view cert_pem);

// Verifies an RSASSA-PSS (SHA-512, any salt) `signature` of everything `content` holds from
// its current position to its end, with the RSA key of the certificate in `cert_pem`. A read
// error is not reported: it leads to a mismatch. User messages (no status): "failed to decode
// the PEM block containing public certificate", "failed to parse the public certificate",
// "failed to read the public-key - not an RSA public-key", "verification failed" (wrapping the
// verifier's reason).
[[nodiscard]] Result<void> DigestVerifyBytes(std::string_view cert_pem, std::string_view signature,
                                             std::FILE* content);

}  // namespace zarn::deployment
