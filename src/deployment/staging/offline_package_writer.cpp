/*
 * Builds a signed offline package as a tar. WriteOfflinePackage first checks that key and
 * certificate belong together, then opens each inner archive and obtains its signature, and only
 * then creates the output, so a failure up to there leaves an existing package alone. The entries
 * go out in a fixed order: metadata, certificate, intermediates, then each inner archive followed
 * by its signature. One open file handle serves both signing and copying, with a rewind between
 * them.
 */
#include "deployment/staging/offline_package_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "deployment/staging/offline_package.h"
#include "platform/json/writer.h"
#include "platform/pki/certificate.h"
#include "platform/pki/pem.h"
#include "platform/pki/rsa_pss.h"

namespace zarn::deployment {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// An inner archive between opening and writing. The file stays open until it is copied, and size
// is its length when opened, which the tar header will announce.
struct Inner {
  std::string tar_name, sign_name;
  FilePtr file;
  la_int64_t size = 0;
  std::string signature;
};

// A tar header precedes its data and states their length, so the caller must know the size
// beforehand and then write exactly that many bytes.
Result<void> WriteHeader(struct archive* a, const std::string& name, la_int64_t size) {
  std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> e(archive_entry_new(),
                                                                           archive_entry_free);
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  archive_entry_set_size(e.get(), size);
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) {
    return std::unexpected(Errorf("write {}: {}", name, archive_error_string(a)));
  }
  return {};
}

Result<void> WriteBytes(struct archive* a, const std::string& name, const std::string& data) {
  ZARN_TRY(WriteHeader(a, name, static_cast<la_int64_t>(data.size())));
  if (!data.empty() && archive_write_data(a, data.data(), data.size()) < 0) {
    return std::unexpected(Errorf("write {}: {}", name, archive_error_string(a)));
  }
  return {};
}

Result<void> WriteFileEntry(struct archive* a, Inner& inner) {
  ZARN_TRY(WriteHeader(a, inner.tar_name, inner.size));
  // Signing leaves the position at the end of the file; without the rewind nothing would be
  // copied.
  std::rewind(inner.file.get());
  std::vector<char> buf(size_t{1} << 16);
  la_int64_t total = 0;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), inner.file.get())) > 0) {
    if (archive_write_data(a, buf.data(), n) < 0) {
      return std::unexpected(Errorf("write {}: {}", inner.tar_name, archive_error_string(a)));
    }
    total += static_cast<la_int64_t>(n);
  }
  // A file that shrank would leave the entry short, and one that grew would be cut at the
  // announced size. Both show because total counts the bytes read: with 1000 announced and 1200
  // read, the write fails.
  if (std::ferror(inner.file.get()) != 0 || total != inner.size) {
    return std::unexpected(
        Errorf("read {}: the file changed or could not be read", inner.tar_name));
  }
  return {};
}

}  // namespace

Result<std::string> SignOfflineArchive(const pki::Key& key, std::FILE* archive) {
  bool read_ok = true;
  std::string digest = pki::Sha512OfFile(archive, &read_ok);
  if (!read_ok) return std::unexpected(Errorf("read: {}", std::strerror(errno)));
  return pki::SignPssSha512(key, digest);
}

Result<void> WriteOfflinePackage(const OfflinePackageInput& input, const std::string& out_path) {
  ZARN_ASSIGN_OR_RETURN(pki::Key key, pki::Key::ParseRsaPrivateKeyPem(input.key_pem));
  auto block = pki::DecodeFirstPem(input.cert_pem);
  // Only the first PEM block counts, so the signer's certificate must come before any other block
  // in cert_pem.
  if (!block || block->type != "CERTIFICATE") {
    return std::unexpected(PlainError("cert.pem: no CERTIFICATE block first"));
  }
  ZARN_ASSIGN_OR_RETURN(pki::Certificate cert, pki::Certificate::ParseDer(block->bytes));
  ZARN_ASSIGN_OR_RETURN(pki::Key cert_key, cert.PublicKey());
  // Equal public halves show that the two are a pair; signatures made with another key could not
  // be verified with the stored certificate.
  if (cert_key.PublicPem() != key.PublicPem()) {
    return std::unexpected(PlainError("the key does not belong to the certificate"));
  }

  std::vector<Inner> inners;
  for (const auto& [path, tar_name, sign_name, signature] :
       {std::tuple{input.images_tar_path, "images.tar", "images.sign", input.images_signature},
        std::tuple{input.charts_tar_path, "charts.tar", "charts.sign", input.charts_signature}}) {
    if (path.empty()) continue;
    Inner inner{.tar_name = tar_name, .sign_name = sign_name};
    inner.file.reset(std::fopen(path.c_str(), "rb"));
    struct stat st {};
    // Asking the open descriptor, not the path, gives the size of the very file that will be
    // copied, even if the path is replaced meanwhile.
    if (!inner.file || fstat(fileno(inner.file.get()), &st) != 0) {
      return std::unexpected(Errorf("open {}: {}", path, std::strerror(errno)));
    }
    inner.size = st.st_size;
    if (!signature.empty()) {
      inner.signature = signature;
      inners.push_back(std::move(inner));
      continue;
    }
    auto sig = SignOfflineArchive(key, inner.file.get());
    if (!sig) return std::unexpected(PlainWrap(sig.error(), "sign " + path));
    inner.signature = std::move(*sig);
    inners.push_back(std::move(inner));
  }

  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_write_new(),
                                                              archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  if (archive_write_open_filename(a.get(), out_path.c_str()) != ARCHIVE_OK) {
    return std::unexpected(Errorf("create {}: {}", out_path, archive_error_string(a.get())));
  }
  // All writes sit in one lambda, so a failure at any step reaches the same cleanup below.
  auto write_all = [&]() -> Result<void> {
    ZARN_TRY(WriteBytes(a.get(), kOfflinePackageMetadataFile,
                        "{\"packageVersion\":" + json::Quote(input.package_version) + "}\n"));
    ZARN_TRY(WriteBytes(a.get(), "cert.pem", input.cert_pem));
    ZARN_TRY(WriteBytes(a.get(), "cert-bundle.crt", input.cert_bundle_pem));
    for (Inner& inner : inners) {
      ZARN_TRY(WriteFileEntry(a.get(), inner));
      ZARN_TRY(WriteBytes(a.get(), inner.sign_name, inner.signature));
    }
    // Closing writes the end of the archive and can still fail, for instance on a full disk;
    // leaving it to archive_write_free alone would lose that error.
    if (archive_write_close(a.get()) != ARCHIVE_OK) {
      return std::unexpected(Errorf("write {}: {}", out_path, archive_error_string(a.get())));
    }
    return {};
  };
  if (auto ok = write_all(); !ok) {
    // Releasing the writer closes the output before the file is removed.
    a.reset();
    std::remove(out_path.c_str());
    return ok;
  }
  return {};
}

}  // namespace zarn::deployment
