/*
 * Builds an offline package as a ustar stream and publishes it with a rename. The signer's key is
 * matched against the certificate before a temporary file is created beside the output path.
 * Entries then go out front to back through one write path that counts the offset. An inner
 * archive's size and hash are known only at its end, so its header is first written with size 0
 * and later overwritten in place, and the signature follows as its own entry. The calls must run
 * Create, then BeginArchive, Write and EndArchive for each inner archive, then Close. Until Close
 * has renamed the file, destroying the writer deletes it.
 */
#include "deployment/package/offline_package_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "deployment/package/offline_package.h"
#include "platform/json/writer.h"
#include "platform/pki/certificate.h"
#include "platform/pki/pem.h"
#include "platform/pki/rsa_pss.h"

namespace zarn::deployment {

namespace {

// unique_ptr skips the deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The signer's private key, once it is known to be RSA and the certificate's.
Result<pki::Key> SignerKey(const OfflinePackageInput& input) {
  ZARN_ASSIGN_OR_RETURN(pki::Key key, pki::Key::ParseRsaPrivateKeyPem(input.key_pem));
  // The first PEM block must be the certificate; one that comes after another block is not looked
  // for.
  auto block = pki::DecodeFirstPem(input.cert_pem);
  if (!block || block->type != "CERTIFICATE") {
    return std::unexpected(PlainError("cert.pem: no CERTIFICATE block first"));
  }
  ZARN_ASSIGN_OR_RETURN(pki::Certificate cert, pki::Certificate::ParseDer(block->bytes));
  ZARN_ASSIGN_OR_RETURN(pki::Key cert_key, cert.PublicKey());
  // The public halves are compared as PEM text, which ties the private key to the certificate
  // without a trial signature.
  if (cert_key.PublicPem() != key.PublicPem()) {
    return std::unexpected(PlainError("the key does not belong to the certificate"));
  }
  return key;
}

}  // namespace

Result<void> WriteOfflinePackage(const OfflinePackageInput& input, const std::string& out_path) {
  ZARN_ASSIGN_OR_RETURN(auto writer, OfflinePackageStreamWriter::Create(input, out_path));
  // Every inner archive is opened before any of them is written.
  struct Inner {
    std::string path;
    const char* tar_name;
    const char* sign_name;
    FilePtr file;
  };
  std::vector<Inner> inners;
  for (const auto& [path, tar_name, sign_name] :
       {std::tuple{input.images_tar_path, "images.tar", "images.sign"},
        std::tuple{input.charts_tar_path, "charts.tar", "charts.sign"}}) {
    // An empty path means the package gets neither the archive entry nor its signature entry.
    if (path.empty()) continue;
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) return std::unexpected(base::PathError("open", path, errno));
    inners.push_back({path, tar_name, sign_name, std::move(file)});
  }
  std::vector<char> buf(size_t{1} << 16);
  for (Inner& inner : inners) {
    ZARN_TRY(writer->BeginArchive(inner.tar_name));
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), inner.file.get())) > 0) {
      ZARN_TRY(writer->Write({buf.data(), n}));
    }
    // fread returns 0 both at the end of the file and on an error, so ferror has to tell them
    // apart; otherwise a truncated archive would be signed as if complete.
    if (std::ferror(inner.file.get()) != 0) {
      return std::unexpected(base::PathError("read", inner.path, errno));
    }
    ZARN_TRY(writer->EndArchive(inner.sign_name));
  }
  return writer->Close();
}

std::string UstarFileHeader(std::string_view name, uint64_t size, int64_t mtime) {
  std::string h(512, '\0');
  // Writes width - 1 zero-padded octal digits and leaves the field's last byte NUL: 0644 in a
  // field of 8 becomes "0000644".
  auto octal = [&h](size_t at, size_t width, uint64_t value) {
    std::string digits = fmt::format("{:0{}o}", value, width - 1);
    std::memcpy(h.data() + at, digits.data(), width - 1);
  };
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  // Eleven octal digits hold 33 bits, so sizes below 8 GiB fit. From there on the first byte is
  // 0x80 as the base-256 marker, and the size goes big-endian into bytes 128 to 135.
  if (size < (uint64_t{1} << 33)) {
    octal(124, 12, size);
  } else {
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
  octal(136, 12, static_cast<uint64_t>(mtime));
  h[156] = '0';
  // The literal is split because "\000" would be read as a single octal escape and lose the two
  // version digits.
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  // The checksum is taken with its own field filled with spaces, so it must come after the other
  // fields are set. The result is six digits, a NUL and the remaining space.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(h.data() + 148, chk.data(), 6);
  h[154] = '\0';
  return h;
}

Result<std::unique_ptr<OfflinePackageStreamWriter>> OfflinePackageStreamWriter::Create(
    const OfflinePackageInput& input, const std::string& out_path) {
  ZARN_ASSIGN_OR_RETURN(pki::Key key, SignerKey(input));
  std::unique_ptr<OfflinePackageStreamWriter> w(new OfflinePackageStreamWriter);
  w->key_ = std::move(key);
  w->out_path_ = out_path;
  std::filesystem::path p(out_path);
  std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : ".";
  // For "out/pkg.tar" this is "out/.pkg.tar.partial-XXXXXX"; staying in the same directory lets
  // Close rename it without crossing file systems. mkstemp replaces the X's in place.
  w->tmp_path_ = (dir / ("." + p.filename().string() + ".partial-XXXXXX")).string();
  w->fd_ = mkstemp(w->tmp_path_.data());
  if (w->fd_ < 0) {
    int e = errno;
    // Nothing was created, so the destructor must not find a path to remove.
    w->tmp_path_.clear();
    return std::unexpected(Errorf("create a file beside {}: {}", out_path, base::ErrnoText(e)));
  }
  w->mtime_ = std::time(nullptr);
  ZARN_TRY(w->WriteEntry(kOfflinePackageMetadataFile,
                         "{\"packageVersion\":" + json::Quote(input.package_version) + "}\n"));
  ZARN_TRY(w->WriteEntry("cert.pem", input.cert_pem));
  ZARN_TRY(w->WriteEntry("cert-bundle.crt", input.cert_bundle_pem));
  return w;
}

OfflinePackageStreamWriter::~OfflinePackageStreamWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_path_.empty()) std::remove(tmp_path_.c_str());
}

Result<void> OfflinePackageStreamWriter::WriteAll(std::string_view bytes) {
  // Close leaves fd_ at -1, so later writes fail here.
  if (fd_ < 0) return std::unexpected(PlainError("the package is closed"));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::PathError("write", tmp_path_, errno));
    // write may take fewer bytes than asked; the rest goes round again, and offset_ keeps matching
    // the file position that BeginArchive records.
    bytes.remove_prefix(static_cast<size_t>(n));
    offset_ += static_cast<uint64_t>(n);
  }
  return {};
}

Result<void> OfflinePackageStreamWriter::WriteEntry(const std::string& name,
                                                    std::string_view data) {
  ZARN_TRY(WriteAll(UstarFileHeader(name, data.size(), mtime_)));
  ZARN_TRY(WriteAll(data));
  // Pads to a full 512-byte block: 700 bytes get 324 zeros, while 512 bytes get none thanks to the
  // outer modulo.
  return WriteAll(std::string((512 - data.size() % 512) % 512, '\0'));
}

Result<void> OfflinePackageStreamWriter::BeginArchive(const std::string& tar_name) {
  if (sha_) return std::unexpected(Errorf("{} begun before {} ended", tar_name, entry_name_));
  header_at_ = offset_;
  entry_name_ = tar_name;
  entry_size_ = 0;
  ZARN_TRY(WriteAll(UstarFileHeader(tar_name, 0, mtime_)));
  // An engaged sha_ marks an open archive. It is set after the placeholder header is written, so a
  // failed header leaves none open.
  sha_.emplace();
  return {};
}

Result<void> OfflinePackageStreamWriter::Write(std::string_view bytes) {
  if (!sha_) return std::unexpected(PlainError("no inner archive begun"));
  sha_->Update(bytes);
  entry_size_ += bytes.size();
  return WriteAll(bytes);
}

Result<void> OfflinePackageStreamWriter::EndArchive(const std::string& sign_name) {
  if (!sha_) return std::unexpected(PlainError("no inner archive begun"));
  std::string digest = sha_->Final();
  sha_.reset();
  // The padding bypasses Write, so it counts neither in the hash nor in entry_size_.
  ZARN_TRY(WriteAll(std::string((512 - entry_size_ % 512) % 512, '\0')));
  std::string header = UstarFileHeader(entry_name_, entry_size_, mtime_);
  // pwrite leaves the file position alone, so the signature entry still lands after the padding.
  if (::pwrite(fd_, header.data(), header.size(), static_cast<off_t>(header_at_)) !=
      static_cast<ssize_t>(header.size())) {
    return std::unexpected(base::PathError("write", tmp_path_, errno));
  }
  ZARN_ASSIGN_OR_RETURN(std::string signature, pki::SignPssSha512(key_, digest));
  return WriteEntry(sign_name, signature);
}

Result<void> OfflinePackageStreamWriter::Close() {
  if (sha_) return std::unexpected(Errorf("{} was not ended", entry_name_));
  // Two zero blocks of 512 bytes mark the end of a tar archive.
  ZARN_TRY(WriteAll(std::string(1024, '\0')));
  if (::close(fd_) != 0) {
    // The descriptor is given up even when close fails, so the destructor does not close it again;
    // tmp_path_ stays set, so the file is still removed.
    fd_ = -1;
    return std::unexpected(base::PathError("write", tmp_path_, errno));
  }
  fd_ = -1;
  if (std::rename(tmp_path_.c_str(), out_path_.c_str()) != 0) {
    return std::unexpected(
        Errorf("rename {} to {}: {}", tmp_path_, out_path_, base::ErrnoText(errno)));
  }
  // The temporary name no longer exists after the rename, so the destructor has nothing left to
  // remove.
  tmp_path_.clear();
  return {};
}

}  // namespace zarn::deployment
