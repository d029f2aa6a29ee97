/*
 * Reads an uploaded offline package, a plain tar, checks it and unpacks its inner archives. The
 * outer tar is read once from the stream: small entries go to memory, images.tar and charts.tar to
 * temp files. After the whole stream is read, the package certificate is checked against the
 * configured roots, and that certificate then checks the signature of each inner archive before
 * tar extracts it. The resulting directories are listed for the caller, and two more helpers read
 * values files and an image tag from unpacked folders. Faults of the package itself are mostly
 * marked as bad requests, while local failures are not.
 */
#include "deployment/package/offline_package.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/cstr.h"
#include "base/file.h"
#include "deployment/package/archive_read.h"
#include "deployment/package/package_verify.h"
#include "deployment/runtime/exec.h"
#include "deployment/settings/env_settings.h"
#include "platform/golang/strings.h"
#include "platform/json/decode_struct.h"
#include "platform/semver/version.h"

namespace zarn::deployment {

namespace {

namespace fs = std::filesystem;

constexpr char kCertFile[] = "cert.pem";
constexpr char kCertBundleFile[] = "cert-bundle.crt";
constexpr char kImagesTar[] = "images.tar";
constexpr char kImagesSign[] = "images.sign";
constexpr char kChartsTar[] = "charts.tar";
constexpr char kChartsSign[] = "charts.sign";

// A values file of a package is one file of a chart: Helm's limit for one. The image metadata
// file is as small as the package's small entries; a bundle of root certificates a few MiB.
constexpr size_t kMaxValuesFileBytes = 5 * base::kMiB;
constexpr size_t kMaxRootsFileBytes = 4 * base::kMiB;

// One string field of a JSON object, decoded as Go decodes into the record deployment.<record>.
Result<std::string> DecodeStringField(std::string_view text, std::string_view record,
                                      std::string_view key) {
  std::string out;
  ZARN_TRY(json::DecodeJSON(
      text, {"deployment." + std::string(record), {json::String(std::string(key), &out)}}));
  return out;
}

// libarchive reads the package through this, one buffer at a time.
struct StreamSource {
  // Borrowed: the stream must stay alive as long as the reader pulls from it.
  std::istream* in;
  // libarchive uses this memory until it asks for the next block, so the buffer belongs to the
  // source and not to the callback.
  std::vector<char> buf = std::vector<char>(size_t{1} << 16);
};

la_ssize_t ReadStream(struct archive* a, void* data, const void** out) {
  auto* src = static_cast<StreamSource*>(data);
  src->in->read(src->buf.data(), static_cast<std::streamsize>(src->buf.size()));
  std::streamsize n = src->in->gcount();
  // A short last read sets the stream's fail and eof bits yet still delivers its bytes, so only
  // bad() counts as an error. If bytes arrived before the stream went bad, they are handed over
  // first and the next call, reading 0, reports the error. A plain 0 means the end.
  if (n == 0 && src->in->bad()) {
    archive_set_error(a, EIO, "read error of the package stream");
    return -1;
  }
  *out = src->buf.data();
  return n;
}

// The entry name goes into the internal detail, not into the message.
Error ReadPackageError(Error cause, const std::string& name) {
  return WithInternal(Wrap(std::move(cause), "failed to read a package"), name);
}

// Copies the rest of the current entry to `sink`; fails past `cap` bytes (0: no cap). `refused`
// is set when the entry itself is at fault (too large, or sparse), a client's error.
Result<void> CopyEntry(struct archive* reader, size_t cap,
                       const std::function<Result<void>(const char*, size_t)>& sink,
                       bool* refused) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  size_t total = 0;
  for (;;) {
    int r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    // Warnings are tolerated and the block is used; only results worse than ARCHIVE_WARN end the
    // copy.
    if (r < ARCHIVE_WARN) return std::unexpected(PlainError(std::string(ArchiveErrorText(reader))));
    // Every block continues where the last one ended. A sparse entry would arrive with holes
    // to fill with zeros: a package of a few kilobytes could then make us write gigabytes before
    // its signature is checked (its sizes are not to be trusted), and packages never hold one.
    if (offset < 0 || static_cast<size_t>(offset) != total) {
      *refused = true;
      return std::unexpected(
          Errorf("entry data out of order (sparse entry?) at offset {}", offset));
    }
    // Checked before the sink is called, so the sink never receives more than cap bytes. An entry
    // of exactly cap bytes passes.
    if (cap != 0 && total + size > cap) {
      *refused = true;
      return std::unexpected(Errorf("entry larger than {} bytes", cap));
    }
    // An error of the sink leaves refused unset, so a full disk, for instance, is not blamed on
    // the client.
    ZARN_TRY(sink(static_cast<const char*>(block), size));
    total += size;
  }
}

}  // namespace

// Holds the entry in memory, limited to kOfflinePackageMaxSmallEntry. Only a refused entry becomes
// a bad request; other read errors keep their status.
Result<std::string> readOfflinePackageFileBytes(struct archive* reader, const std::string& name) {
  std::string out;
  bool refused = false;
  auto copied = CopyEntry(
      reader, kOfflinePackageMaxSmallEntry,
      [&](const char* d, size_t n) -> Result<void> {
        out.append(d, n);
        return {};
      },
      &refused);
  if (!copied) {
    Error err = ReadPackageError(copied.error(), name);
    return std::unexpected(refused ? WithStatusBadRequest(err) : err);
  }
  return out;
}

// Stores an entry of any size on disk and returns it open for reading, so that the signature can
// be checked straight from the handle.
Result<OfflinePackageTempFile> readOfflinePackageFileTempFile(struct archive* reader,
                                                              const std::string& name) {
  auto temp = http::TempFile::Create(name);
  if (!temp) return std::unexpected(Wrap(temp.error(), "failed to create a temp file"));
  OfflinePackageTempFile out{.temp = std::move(*temp)};
  bool refused = false;
  auto copied = CopyEntry(
      reader, 0, [&](const char* d, size_t n) { return out.temp->Write(d, n); }, &refused);
  // The file is closed before it is reopened, so that a failed write surfaces here and the reader
  // below sees all the bytes.
  if (copied) copied = out.temp->Close();
  if (!copied) {
    Error err = ReadPackageError(copied.error(), name);
    return std::unexpected(refused ? WithStatusBadRequest(err) : err);
  }
  out.file.reset(std::fopen(out.path().c_str(), "rb"));
  if (!out.file) {
    return std::unexpected(ReadPackageError(base::PathError("open", out.path(), errno), name));
  }
  return out;
}

Result<DirListing> readOptionalDir(const std::string& dir) {
  std::error_code ec;
  fs::file_status st = fs::status(dir, ec);
  // Tested before ec, because a missing directory can set ec as well, and it is to count as empty,
  // not as an error.
  if (st.type() == fs::file_type::not_found) return DirListing{};
  if (ec) return std::unexpected(Errorf("open {}: {}", dir, base::ErrnoText(ec)));
  if (st.type() != fs::file_type::directory) {
    return std::unexpected(Errorf("readdirent {}: not a directory", dir));
  }
  DirListing out;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a directory is listed as a file. An entry
    // whose type cannot be read is listed as a file too.
    bool is_dir = it->symlink_status(type_ec).type() == fs::file_type::directory;
    out.push_back({.name = it->path().filename().string(), .is_dir = is_dir});
  }
  if (ec) return std::unexpected(Errorf("readdirent {}: {}", dir, base::ErrnoText(ec)));
  // The iterator gives no defined order; sorting by name makes the listing the same on every run.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Maps each file name to its trimmed text and leaves out subdirectories. One unreadable or
// oversized file fails the whole call.
Result<std::map<std::string, std::string>> offlinePackageFilesToMap(const std::string& dir,
                                                                    const DirListing& listing) {
  std::map<std::string, std::string> out;
  for (const DirEntry& e : listing) {
    if (e.is_dir) continue;
    auto text = base::ReadFile(dir + "/" + e.name, kMaxValuesFileBytes);
    if (!text) {
      return std::unexpected(WithInternal(Wrap(text.error(), "failed to read a file"), e.name));
    }
    out[e.name] = std::string(golang::TrimSpace(*text));
  }
  return out;
}

// An unreadable file and undecodable JSON both give an empty tag, so callers cannot tell them
// apart from an empty one.
std::string GetOfflineImageMetadataTag(const std::string& image_dir) {
  auto text =
      base::ReadFile(image_dir + "/" + kOfflineImageMetadataFile, kOfflinePackageMaxSmallEntry);
  if (!text) return "";
  auto tag = DecodeStringField(*text, "OfflineImageMetadata", "tag");
  return tag ? *tag : "";
}

Result<void> unpackOfflineTarFile(const std::string& cert_pem, const std::string& signature,
                                  OfflinePackageTempFile& archive,
                                  const std::string& unpack_folder) {
  // The check has to cover the file from its first byte, wherever an earlier read left the
  // position.
  std::rewind(archive.file.get());
  // The signature is checked before tar runs, so nothing of a failing archive reaches the unpack
  // folder.
  if (auto ok = DigestVerifyBytes(cert_pem, signature, archive.file.get()); !ok) {
    return std::unexpected(WithStatusBadRequest(Wrap(ok.error(), "failed signature checking")));
  }
  // The handle is done with; tar opens the file by its path, and the archive object still holds
  // the temp file until tar has finished.
  archive.file.reset();
  // tar changes into the folder given with -C, so it must already exist.
  if (auto ok = RunCommand({.argv = {"tar", "-xf", archive.path(), "-C", unpack_folder}}); !ok) {
    return std::unexpected(WithInternal(Wrap(ok.error(), "failed to unpack"), archive.path()));
  }
  return {};
}

Result<offlinePackageContent> unpackOfflinePackage(std::istream& content,
                                                   const std::string& unpack_folder) {
  // Read before the stream is touched, so that a missing roots file fails at once and not after a
  // large upload has been copied.
  auto roots = base::ReadFile(GetDeploymentRootCertPath(), kMaxRootsFileBytes);
  if (!roots) {
    return std::unexpected(Wrap(roots.error(), "error reading the roots certificate-bundle file"));
  }

  ArchiveReadPtr reader(archive_read_new());
  // Only the tar format is enabled and no decompression filter, so the outer package has to be
  // uncompressed.
  archive_read_support_format_tar(reader.get());
  StreamSource source{.in = &content};
  // A stream that ends before its first byte is an archive without entries; libarchive would
  // not recognise it as tar at all.
  bool empty = content.peek() == std::char_traits<char>::eof() && !content.bad();
  // A stream that is bad from the start is not counted as empty, so its error comes out through
  // ReadStream and this call.
  if (!empty &&
      archive_read_open(reader.get(), &source, nullptr, ReadStream, nullptr) != ARCHIVE_OK) {
    return std::unexpected(PlainError(std::string(ArchiveErrorText(reader.get()))));
  }

  bool have_metadata = false;
  std::optional<std::string> cert, cert_bundle, images_sign, charts_sign;
  // Declared after the reader, so that they are removed before it goes.
  std::optional<OfflinePackageTempFile> images_tar, charts_tar;
  while (!empty) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // As in CopyEntry, an entry that comes with a warning is still processed.
    if (r < ARCHIVE_WARN)
      return std::unexpected(PlainError(std::string(ArchiveErrorText(reader.get()))));
    std::string name(base::CStrOr(archive_entry_pathname(entry), ""));

    // Both helpers read from the reader's current entry, so they must run before the next header
    // is fetched. A repeated small entry overwrites the earlier text.
    auto small = [&](std::optional<std::string>& slot) -> Result<void> {
      ZARN_ASSIGN_OR_RETURN(slot, readOfflinePackageFileBytes(reader.get(), name));
      return {};
    };
    auto large = [&](std::optional<OfflinePackageTempFile>& slot) -> Result<void> {
      slot.reset();  // a repeated entry replaces the earlier one
      ZARN_ASSIGN_OR_RETURN(slot, readOfflinePackageFileTempFile(reader.get(), name));
      return {};
    };
    // Names are compared whole: ./cert.pem would not match. An unknown entry is ignored, and
    // fetching the next header skips its data.
    if (name == kCertFile) {
      ZARN_TRY(small(cert));
    } else if (name == kCertBundleFile) {
      ZARN_TRY(small(cert_bundle));
    } else if (name == kImagesSign) {
      ZARN_TRY(small(images_sign));
    } else if (name == kChartsSign) {
      ZARN_TRY(small(charts_sign));
    } else if (name == kImagesTar) {
      ZARN_TRY(large(images_tar));
    } else if (name == kChartsTar) {
      ZARN_TRY(large(charts_tar));
    } else if (name == kOfflinePackageMetadataFile) {
      // The word metadata serves only as the name shown in errors.
      ZARN_ASSIGN_OR_RETURN(std::string text,
                            readOfflinePackageFileBytes(reader.get(), "metadata"));
      auto version_text = DecodeStringField(text, "OfflineChartMetadata", "packageVersion");
      if (!version_text) {
        return std::unexpected(WithStatusBadRequest(
            Wrap(version_text.error(), "failed to parse the package metadata")));
      }
      auto version = semver::NewVersion(*version_text);
      if (!version) {
        return std::unexpected(
            WithStatusBadRequest(Wrap(version.error(), "invalid package metadata version")));
      }
      // Only the major number decides: 0.9.0 and 1.7.2 pass, 2.0.0 is refused. As this happens
      // when the entry is met, a package with its metadata in front is refused before the large
      // archives are copied.
      if (version->Major() > 1) {
        return std::unexpected(
            WithInternal(New("unsupported package metadata version"), version->String()));
      }
      have_metadata = true;
    }
  }

  // Tar entries may come in any order, so what is missing is known only after the loop.
  if (!have_metadata) {
    return std::unexpected(WithStatusBadRequest(New("missing package metadata file")));
  }
  if (!cert_bundle) {
    return std::unexpected(WithStatusBadRequest(New("missing package cert-bundle.crt file")));
  }
  if (!cert) return std::unexpected(WithStatusBadRequest(New("missing package cert.pem file")));
  // This has to succeed before the certificate is used below, since a matching signature says
  // nothing unless the certificate leads back to the configured roots.
  if (auto ok = CertVerifyBytes(*roots, *cert_bundle, *cert); !ok) {
    return std::unexpected(
        WithStatusBadRequest(Wrap(ok.error(), "package certificate is not trusted")));
  }
  // An inner archive without its signature is refused before anything is extracted.
  if (images_tar && !images_sign) {
    return std::unexpected(WithStatusBadRequest(New("missing package images.sign file")));
  }
  if (charts_tar && !charts_sign) {
    return std::unexpected(WithStatusBadRequest(New("missing package charts.sign file")));
  }

  offlinePackageContent out;
  // A directory that the archive did not bring gives an empty listing, so a package without values
  // is accepted.
  auto list = [&](const char* dir, DirListing& into) -> Result<void> {
    auto listing = readOptionalDir(unpack_folder + "/" + dir);
    if (!listing) {
      return std::unexpected(Wrap(listing.error(), std::string("failed to list ") + dir));
    }
    into = std::move(*listing);
    return {};
  };
  // Each inner archive is optional; without images.tar the image listing stays empty.
  if (images_tar) {
    ZARN_TRY(unpackOfflineTarFile(*cert, *images_sign, *images_tar, unpack_folder));
    ZARN_TRY(list("images", out.images));
  }
  // Runs after the images are in place. If the charts fail, the image files already extracted stay
  // in unpack_folder, as this function removes nothing from it.
  if (charts_tar) {
    ZARN_TRY(unpackOfflineTarFile(*cert, *charts_sign, *charts_tar, unpack_folder));
    ZARN_TRY(list("charts", out.charts));
    ZARN_TRY(list("values", out.values));
    ZARN_TRY(list("values-order", out.values_order));
  }
  return out;
}

}  // namespace zarn::deployment
