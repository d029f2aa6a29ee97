#pragma once

// Writing offline packages (the reader is offline_package.h): the signer's certificate and
// intermediates, the package metadata, and each inner archive with its RSA-PSS signature. The
// inner archives are streamed from their files, never held in memory whole.

#include <cstdio>
#include <string>

#include "base/error.h"
#include "platform/pki/key.h"

namespace zarn::deployment {

struct OfflinePackageInput {
  std::string package_version = "1.0.0";
  std::string cert_pem;         // the signer's certificate, stored as "cert.pem"
  std::string cert_bundle_pem;  // intermediates, stored as "cert-bundle.crt"
  std::string key_pem;          // the signer's RSA private key (PKCS #1 or #8), not stored
  std::string images_tar_path;  // an uncompressed tar of "images/..."; empty: none
  std::string charts_tar_path;  // a tar of "charts/", "values/", "values-order/"; empty: none
  // Signatures already made while the inner archives were written (SignOfflineArchive's form);
  // empty: the archive is read once more and signed here.
  std::string images_signature;
  std::string charts_signature;
};

// The signature an inner archive carries: RSASSA-PSS over the SHA-512 of the file's bytes from
// its current position to its end, with the largest salt.
[[nodiscard]] Result<std::string> SignOfflineArchive(const pki::Key& key, std::FILE* archive);

// Writes the package to `out_path` (pax tar, uncompressed; replaced if it exists). Fails
// before writing anything when the key is not RSA, does not belong to the certificate, or an
// inner archive cannot be opened; a failure while writing removes the partial file. The
// certificate chain itself is not checked here: the reader does that against its roots.
[[nodiscard]] Result<void> WriteOfflinePackage(const OfflinePackageInput& input,
                                               const std::string& out_path);

}  // namespace zarn::deployment
