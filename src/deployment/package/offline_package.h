#pragma once

// Offline packages: an uncompressed tar stream whose top-level entries are the package
// metadata, the signer's certificate with its intermediates, and two optional signed inner
// archives (images and charts) that are extracted with the system's tar into an unpack folder.

#include <cstddef>
#include <cstdio>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/http/multipart_form.h"

struct archive;

namespace zarn::deployment {

inline constexpr char kOfflinePackageMetadataFile[] = "zarn-deployment-package-metadata.json";
inline constexpr char kOfflineImageMetadataFile[] = "zarn-deployment-image-metadata.json";
// Certificates, signatures and metadata are held in memory up to this size; a larger entry
// makes the package a bad one (400).
inline constexpr size_t kOfflinePackageMaxSmallEntry = size_t{1} << 20;

// The package metadata ("packageVersion": a semantic version; majors 0 and 1 are supported).
struct OfflineChartMetadata {
  std::string version;
};

// The metadata beside each image layout ("tag": the reference to load the image under).
struct OfflineImageMetadata {
  std::string tag;
};

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  bool is_dir = false;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};
using DirListing = std::vector<DirEntry>;

// What an unpack produced: the listings, sorted by name, of the unpack folder's "images",
// "charts", "values" and "values-order" directories (empty when the archive that holds them was
// not in the package, or the directory is missing).
struct offlinePackageContent {
  DirListing images;
  DirListing charts;
  DirListing values;
  DirListing values_order;
};

// An inner archive copied out of the package: open for reading at its start, removed from disk
// when the object goes.
struct OfflinePackageTempFile {
  std::unique_ptr<http::TempFile> temp;
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file;
  const std::string& path() const { return temp->path(); }
};

// Reads the package from `content` once, front to back, checks it and extracts its inner
// archives into `unpack_folder` (existing and empty; owned by the caller, who removes it on
// failure). The trusted roots are read from GetDeploymentRootCertPath() on every call.
// Statuses: 400 for a malformed or untrusted package (metadata missing or unparsable, a
// required entry missing, an inner archive without its signature, a certificate, metadata or
// signature entry over kOfflinePackageMaxSmallEntry, certificate not trusted, signature
// mismatch); no status for "unsupported package metadata version", a stream that is not a tar
// archive, and failures of the system. The inner archives' temporary files are gone when this
// returns, whatever the outcome.
[[nodiscard]] Result<offlinePackageContent> unpackOfflinePackage(std::istream& content,
                                                                 const std::string& unpack_folder);

// Checks `signature` of the archive (from its start) with the key of `cert_pem`, closes the
// file, and runs "tar -xf <path> -C <unpack_folder>". Errors: "failed signature checking"
// (400; nothing extracted), "failed to unpack" (the command's error, internal detail the path).
[[nodiscard]] Result<void> unpackOfflineTarFile(const std::string& cert_pem,
                                                const std::string& signature,
                                                OfflinePackageTempFile& archive,
                                                const std::string& unpack_folder);

// The rest of the current entry of `reader` in memory. Error "failed to read a package" with
// internal detail `name`; 400 when the entry is larger than kOfflinePackageMaxSmallEntry.
[[nodiscard]] Result<std::string> readOfflinePackageFileBytes(struct archive* reader,
                                                              const std::string& name);

// The rest of the current entry copied into "<temp dir>/<name><random digits>". Errors:
// "failed to create a temp file"; "failed to read a package" (internal detail `name`; the
// partial file is removed).
[[nodiscard]] Result<OfflinePackageTempFile> readOfflinePackageFileTempFile(
    struct archive* reader, const std::string& name);

// The entries of `dir` sorted by name; a directory that does not exist lists as empty. Other
// failures, a path that is not a directory included, are errors.
[[nodiscard]] Result<DirListing> readOptionalDir(const std::string& dir);

// The content of every listed entry of `dir` that is not a directory, by name, with leading
// and trailing white space removed. Error "failed to read a file", internal detail the name.
[[nodiscard]] Result<std::map<std::string, std::string>> offlinePackageFilesToMap(
    const std::string& dir, const DirListing& listing);

// The "tag" of <image_dir>/zarn-deployment-image-metadata.json, or "" when the file is missing,
// unreadable, not JSON or has no tag.
std::string GetOfflineImageMetadataTag(const std::string& image_dir);

}  // namespace zarn::deployment
