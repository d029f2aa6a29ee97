#pragma once

// Writing offline packages (the reader is offline_package.h): the signer's certificate and
// intermediates, the package metadata, and each inner archive with its RSA-PSS signature. The
// inner archives are streamed from their files, never held in memory whole.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/pki/key.h"
#include "platform/pki/rsa_pss.h"

namespace zarn::deployment {

struct OfflinePackageInput {
  std::string package_version = "1.0.0";
  std::string cert_pem;         // the signer's certificate, stored as "cert.pem"
  std::string cert_bundle_pem;  // intermediates, stored as "cert-bundle.crt"
  std::string key_pem;          // the signer's RSA private key (PKCS #1 or #8), not stored
  std::string images_tar_path;  // an uncompressed tar of "images/..."; empty: none
  std::string charts_tar_path;  // a tar of "charts/", "values/", "values-order/"; empty: none
};

// Writes the package to `out_path` (replaced if it exists) with OfflinePackageStreamWriter, each
// inner archive copied from its file. Any failure (a key that is not RSA or not the
// certificate's, an inner archive that cannot be opened or read) leaves `out_path` as it was
// and no partial file. The certificate chain itself is not checked here: the reader does that
// against its roots.
[[nodiscard]] Result<void> WriteOfflinePackage(const OfflinePackageInput& input,
                                               const std::string& out_path);

// A package written front to back in one pass, for inner archives that are made while they are
// written: the metadata and certificates first (input's archive paths and signatures are not
// used), then each inner archive as its bytes come, hashed on the way and its size filled into
// its entry header afterwards, followed by its signature. Entries are ustar (a size of 8 GiB or
// more in the base-256 form). The file is written beside `out_path` and renamed into place by
// Close(); an object that goes before that removes it, so no partial package is left behind.
class OfflinePackageStreamWriter {
 public:
  // Fails before creating anything when the key is not RSA or not the certificate's.
  [[nodiscard]] static Result<std::unique_ptr<OfflinePackageStreamWriter>> Create(
      const OfflinePackageInput& input, const std::string& out_path);
  ~OfflinePackageStreamWriter();
  OfflinePackageStreamWriter(const OfflinePackageStreamWriter&) = delete;
  OfflinePackageStreamWriter& operator=(const OfflinePackageStreamWriter&) = delete;

  // Starts the entry `tar_name` ("images.tar" or "charts.tar").
  [[nodiscard]] Result<void> BeginArchive(const std::string& tar_name);
  // Appends bytes to the current inner archive.
  [[nodiscard]] Result<void> Write(std::string_view bytes);
  // Ends the current inner archive and writes its signature as `sign_name`.
  [[nodiscard]] Result<void> EndArchive(const std::string& sign_name);
  // Ends the package and renames it to the output path.
  [[nodiscard]] Result<void> Close();

 private:
  OfflinePackageStreamWriter() = default;
  Result<void> WriteAll(std::string_view bytes);
  Result<void> WriteEntry(const std::string& name, std::string_view data);

  pki::Key key_;
  std::string out_path_, tmp_path_;
  int fd_ = -1;
  int64_t mtime_ = 0;
  uint64_t offset_ = 0;
  // The inner archive being written: where its header is, its name, size so far and digest.
  std::optional<pki::Sha512> sha_;
  uint64_t header_at_ = 0, entry_size_ = 0;
  std::string entry_name_;
};

// A ustar header block of a regular file (mode 0644, owner 0:0); sizes of 8 GiB or more use the
// base-256 form that GNU tar, libarchive and Go's archive/tar read.
std::string UstarFileHeader(std::string_view name, uint64_t size, int64_t mtime);

}  // namespace zarn::deployment
