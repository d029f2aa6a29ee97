/*
 * Header-only helpers that make image content in memory and store it as files. A tar from Tar goes
 * through Gzip or Zstd or stays plain, LayoutBuilder::AddImage hashes and stores the result, and
 * the TestImage it returns carries the descriptor that a caller passes on to WriteIndex. The
 * builder remembers only its folder, so blobs from several AddImage calls pile up side by side,
 * and an image counts as listed only once WriteIndex has named it.
 */
#pragma once

// A small OCI image layout writer for the oci tests: blobs named by their sha256, a config with
// the diff_ids of its layers, a manifest per image and an index.json of the caller's choice. It
// writes exactly what it is told, so tests can make broken layouts too.

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fixture.h"

namespace zarn::oci::testing {

using Json = nlohmann::json;

// Gives the digest in the form descriptors use, "sha256:" and 64 lowercase hex digits, two for
// each of the 32 bytes.
inline std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out = "sha256:";
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Without a colon, find returns npos, npos + 1 wraps to 0 and the whole string comes back.
inline std::string Hex(const std::string& digest) { return digest.substr(digest.find(':') + 1); }

// An uncompressed ustar archive of regular files.
inline std::string Tar(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  // A value of 1 turns off the padding of the last block, so the archive ends right after its
  // end-of-archive records.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        // Returning n tells libarchive that the whole buffer was taken; a smaller count would mean
        // a short write.
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, data] : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The tar header comes before the data and holds its size, so this must be set before
    // archive_write_header.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the end-of-archive records and flushes what is buffered into out, so out is
  // complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can consume all
  // input and end the stream.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // avail_in is an unsigned int, so one call can take less than 4 GiB of input.
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::string Zstd(std::string_view data) {
  // Sized for the worst case, then cut below to the length that ZSTD_compress reports.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

inline constexpr const char* kLayerTar = "application/vnd.oci.image.layer.v1.tar";
inline constexpr const char* kLayerGzip = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr const char* kLayerZstd = "application/vnd.oci.image.layer.v1.tar+zstd";
inline constexpr const char* kManifestType = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* kIndexType = "application/vnd.oci.image.index.v1+json";

struct TestLayer {
  std::string tar;         // the uncompressed layer
  std::string media_type;  // decides the stored form: kLayerTar, kLayerGzip, kLayerZstd
};

// What AddImage stored, kept for comparison. config is the exact text of the config blob, and
// diff_ids follow the order of the layers.
struct TestImage {
  Json descriptor;  // of the manifest
  std::string config;
  std::string config_digest;
  std::vector<std::string> diff_ids;
};

class LayoutBuilder {
 public:
  explicit LayoutBuilder(std::string dir) : dir_(std::move(dir)) {
    // Nothing here creates folders, so WriteFile has to make the missing parents, both for this
    // file and for blobs/sha256.
    zarn::testing::WriteFile(dir_ + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  }
  const std::string& dir() const { return dir_; }

  std::string AddBlob(const std::string& data) {
    std::string digest = Sha256(data);
    zarn::testing::WriteFile(BlobPath(digest), data);
    return digest;
  }
  std::string BlobPath(const std::string& digest) const {
    return dir_ + "/blobs/sha256/" + Hex(digest);
  }
  // Describes data but does not store it. The caller must pass the same bytes to AddBlob, or the
  // descriptor points to a blob that does not exist.
  static Json Descriptor(const std::string& media_type, const std::string& data) {
    return Json{{"mediaType", media_type}, {"digest", Sha256(data)}, {"size", data.size()}};
  }

  // Stores layers, config and manifest; the index is left to WriteIndex.
  TestImage AddImage(const std::vector<TestLayer>& layers, const std::string& arch = "amd64") {
    TestImage image;
    Json layer_descs = Json::array();
    for (const TestLayer& l : layers) {
      // Any other media type falls through to the plain tar, which lets tests use made-up types.
      std::string stored = l.media_type == std::string(kLayerGzip)   ? Gzip(l.tar)
                           : l.media_type == std::string(kLayerZstd) ? Zstd(l.tar)
                                                                     : l.tar;
      AddBlob(stored);
      layer_descs.push_back(Descriptor(l.media_type, stored));
      // The diff_id hashes the uncompressed tar and the descriptor hashes the stored bytes; the
      // two agree only when the layer is stored plain.
      image.diff_ids.push_back(Sha256(l.tar));
    }
    Json config = {{"architecture", arch},
                   {"os", "linux"},
                   {"config", {{"Cmd", {"/hello"}}}},
                   {"rootfs", {{"type", "layers"}, {"diff_ids", image.diff_ids}}}};
    image.config = config.dump();
    image.config_digest = AddBlob(image.config);
    Json manifest = {
        {"schemaVersion", 2},
        {"mediaType", kManifestType},
        {"config", Descriptor("application/vnd.oci.image.config.v1+json", image.config)},
        {"layers", layer_descs}};
    // Dumped once and reused, because blob and descriptor must agree on the exact bytes.
    std::string text = manifest.dump();
    AddBlob(text);
    image.descriptor = Descriptor(kManifestType, text);
    // The platform belongs to the index entry and not to the manifest, so adding it leaves the
    // manifest's digest unchanged.
    image.descriptor["platform"] = {{"architecture", arch}, {"os", "linux"}};
    return image;
  }

  void WriteIndex(const std::vector<Json>& manifests) {
    // An empty vector becomes an empty JSON array, which gives a valid index without images.
    Json index = {{"schemaVersion", 2}, {"manifests", manifests}};
    zarn::testing::WriteFile(dir_ + "/index.json", index.dump());
  }

 private:
  std::string dir_;
};

}  // namespace zarn::oci::testing
