#pragma once

// Reading one image out of an OCI image layout directory (oci-layout, index.json,
// blobs/<alg>/<hex>).
//
// The layout must hold exactly one image: index.json lists one descriptor, an image manifest or a
// nested index that resolves to one manifest (a single entry, or the entry of this machine's
// platform). Manifests and configs are read whole (they are small and capped); layers are streamed
// through a caller's callback, their stored bytes checked against the descriptor's size and
// digest, and their uncompressed bytes against the config's diff_id, while they pass.
//
// Errors are plain technical texts naming the blob and the fault; the sentinels below can be
// compared with Error::Is. All functions only read the layout and are safe to call from several
// threads at once.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarn::oci {

inline constexpr std::string_view kMediaTypeOciIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kMediaTypeOciManifest =
    "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kMediaTypeDockerManifest =
    "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view kMediaTypeDockerManifestList =
    "application/vnd.docker.distribution.manifest.list.v2+json";

// How a layer blob is stored.
enum class Compression { kNone, kGzip, kZstd };

struct Descriptor {
  std::string media_type;
  std::string digest;
  int64_t size = 0;
};

struct LayerBlob {
  Descriptor descriptor;
  Compression compression = Compression::kNone;
  // The digest of the uncompressed tar, from the config's rootfs.diff_ids.
  std::string diff_id;
};

struct OciImage {
  std::string manifest_digest;
  Descriptor config;
  std::string config_data;  // the config blob's bytes, digest checked
  std::vector<LayerBlob> layers;
};

// "more than one image in oci, choose an image"
const Error& ErrMoreThanOneImage();
// "no image in oci layout"
const Error& ErrNoImage();
// "blob digest mismatch" (wrapped with the blob's digest and the computed one)
const Error& ErrBlobDigestMismatch();
// "unsupported media type" (wrapped with the type)
const Error& ErrUnsupportedMediaType();

// Reads the layout's one image: manifest, config and layer list. Checks the layout file, the
// media types, the digests of manifest and config, and that the config lists one diff_id per layer.
[[nodiscard]] Result<OciImage> ReadOciImage(const std::string& layout_dir);

// Receives uncompressed layer bytes in order; an error stops the stream and is returned as is.
using ChunkFn = std::function<Result<void>(std::string_view chunk)>;

// Streams one layer of `layout_dir` decompressed into `out`, in pieces of at most about 1 MiB.
// Fails when the blob is missing, its size or digest differs from the descriptor, it does not
// decompress, or the uncompressed digest differs from the layer's diff_id; the failure may come
// after some bytes were handed out. Returns the uncompressed size.
[[nodiscard]] Result<uint64_t> StreamLayer(const std::string& layout_dir, const LayerBlob& layer,
                                           const ChunkFn& out);

}  // namespace zarn::oci
