/*
 * Reads an image out of an OCI layout directory and streams its layers uncompressed. ReadOciImage
 * goes from index.json, through nested indexes if need be, to one manifest and its config, and
 * pairs each layer with the config's diff_id. StreamLayer later takes such a pair, decompresses
 * the blob and checks it twice: the stored bytes against the descriptor, the uncompressed bytes
 * against the diff_id. Blobs are read through ReadBlob, which hands out chunks while it is still
 * hashing, so their content counts as verified only once it has returned success.
 */
#include "platform/oci/oci_layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "platform/oci/digest.h"

namespace zarn::oci {
namespace {

using Json = nlohmann::json;

// Manifests and configs beyond this are refused rather than read into memory.
constexpr int64_t kMaxJsonBlob = 4 << 20;
// The read size for blobs and the least size of the decompression buffer, which bounds the memory
// a layer takes.
constexpr size_t kChunk = 1 << 20;

#if defined(__x86_64__)
// Compared with platform.architecture in an index, which uses these names rather than the
// compiler's.
constexpr std::string_view kHostArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kHostArch = "arm64";
#else
constexpr std::string_view kHostArch = "";
#endif

using base::Fd;

// The C library's words ("No such file or directory"), not base::ErrnoText's: callers match them.
Error SysError(const std::string& op, const std::string& path) {
  // Reads errno, so it has to run before another call can change it.
  return Errorf("{} {}: {}", op, path, std::strerror(errno));
}

// A running content digest of one of the algorithms ValidateDigest knows.
class Hasher {
 public:
  explicit Hasher(std::string_view algorithm) : algorithm_(algorithm) {
    // Any name but sha256 and sha384 selects SHA-512, so the algorithm must come from a digest
    // that passed ValidateDigest.
    const EVP_MD* md = algorithm == "sha256"   ? EVP_sha256()
                       : algorithm == "sha384" ? EVP_sha384()
                                               : EVP_sha512();
    EVP_DigestInit_ex(ctx_.get(), md, nullptr);
  }
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  // Finishes the context, so it is called once, after the last Update. The hex is lower case
  // because the result is compared as text with validated digests: byte 0xaf becomes "af".
  std::string Digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = algorithm_ + ":";
    for (unsigned int i = 0; i < n; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }

 private:
  std::string algorithm_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

std::string_view Algorithm(std::string_view digest) { return digest.substr(0, digest.find(':')); }

Result<std::string> BlobPath(const std::string& layout_dir, std::string_view digest) {
  // The digest comes from JSON and becomes part of a path. After this check it is a known
  // algorithm and hex digits, so it can't bring in a slash or a dot.
  if (auto ok = ValidateDigest(digest); !ok) {
    return std::unexpected(PlainWrap(ok.error(), fmt::format("digest \"{}\"", digest)));
  }
  size_t colon = digest.find(':');
  return fmt::format("{}/blobs/{}/{}", layout_dir, digest.substr(0, colon),
                     digest.substr(colon + 1));
}

// Reads a blob through `sink` in chunks, checking its size and digest against `desc` as it goes.
Result<void> ReadBlob(const std::string& layout_dir, const Descriptor& desc,
                      const std::function<Result<void>(std::string_view)>& sink) {
  // This also validates the digest, which the Hasher below depends on.
  ZARN_ASSIGN_OR_RETURN(std::string path, BlobPath(layout_dir, desc.digest));
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(SysError("open", path));
  Hasher hasher(Algorithm(desc.digest));
  std::string buf(kChunk, '\0');
  int64_t total = 0;
  for (;;) {
    ssize_t n = read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", path));
    }
    if (n == 0) break;
    total += n;
    // Tested before the chunk is passed on, so the sink never gets more than desc.size bytes.
    // ReadSmallBlob's memory limit rests on this.
    if (total > desc.size) {
      return std::unexpected(
          Errorf("blob {}: more than the {} bytes of its descriptor", desc.digest, desc.size));
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    hasher.Update(chunk);
    ZARN_TRY(sink(chunk));
  }
  // A short blob is reported by its size, which says more than the digest mismatch it would also
  // cause.
  if (total != desc.size) {
    return std::unexpected(
        Errorf("blob {}: {} bytes, its descriptor says {}", desc.digest, total, desc.size));
  }
  std::string got = hasher.Digest();
  if (got != desc.digest) {
    // Carries ErrBlobDigestMismatch, so callers can tell damaged content from other failures.
    return std::unexpected(
        PlainError(fmt::format("blob digest mismatch: blob {}, computed {}", desc.digest, got),
                   ErrBlobDigestMismatch()));
  }
  return {};
}

Result<std::string> ReadSmallBlob(const std::string& layout_dir, const Descriptor& desc) {
  // Checking the declared size is enough, since ReadBlob refuses a blob that exceeds it. Exactly 4
  // MiB (4194304 bytes) still passes. The size must not be negative, as the reserve below casts
  // it; ParseDescriptor sees to that.
  if (desc.size > kMaxJsonBlob) {
    return std::unexpected(
        Errorf("blob {}: {} bytes is too large for a manifest or config", desc.digest, desc.size));
  }
  std::string data;
  data.reserve(static_cast<size_t>(desc.size));
  ZARN_TRY(ReadBlob(layout_dir, desc, [&](std::string_view chunk) -> Result<void> {
    data.append(chunk);
    return {};
  }));
  return data;
}

// For oci-layout and index.json, which have no descriptor to state a size or digest. The limit is
// therefore applied while reading, and the text overshoots it by one 64 KiB buffer at most.
Result<std::string> ReadSmallFile(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(SysError("open", path));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(data.size()) > kMaxJsonBlob) {
      return std::unexpected(Errorf("{}: too large", path));
    }
  }
  return data;
}

Result<Json> ParseJsonObject(const std::string& text, const std::string& what) {
  try {
    // The parser throws on malformed text; the handler turns that into an Error naming `what`, so
    // no exception leaves this function for bad input.
    Json j = Json::parse(text);
    if (!j.is_object()) return std::unexpected(Errorf("{}: not a JSON object", what));
    return j;
  } catch (const Json::exception& e) {
    return std::unexpected(Errorf("{}: {}", what, e.what()));
  }
}

Result<Descriptor> ParseDescriptor(const Json& j, const std::string& what) {
  if (!j.is_object()) return std::unexpected(Errorf("{}: descriptor is not an object", what));
  auto media = j.find("mediaType");
  auto digest = j.find("digest");
  auto size = j.find("size");
  if (digest == j.end() || !digest->is_string()) {
    return std::unexpected(Errorf("{}: descriptor without a digest", what));
  }
  // An unsigned value of 2^63 or more turns negative in the conversion and is refused along with
  // real negatives; a fraction such as 1.5 is not an integer.
  if (size == j.end() || !size->is_number_integer() || size->get<int64_t>() < 0) {
    return std::unexpected(Errorf("{}: descriptor without a valid size", what));
  }
  Descriptor d;
  // A missing media type stays empty. FillMediaType resolves it for index entries, while
  // LayerCompression refuses it for layers.
  if (media != j.end() && media->is_string()) d.media_type = media->get<std::string>();
  // Only known to be a string here; BlobPath checks its form when the blob is read.
  d.digest = digest->get<std::string>();
  d.size = size->get<int64_t>();
  return d;
}

bool IsIndexType(std::string_view t) {
  return t == kMediaTypeOciIndex || t == kMediaTypeDockerManifestList;
}
bool IsManifestType(std::string_view t) {
  return t == kMediaTypeOciManifest || t == kMediaTypeDockerManifest;
}

Result<Compression> LayerCompression(std::string_view t) {
  // The declared type alone selects the decoder; the blob's bytes are not probed. The match is
  // exact, so a type with parameters or another suffix is unsupported.
  static constexpr std::pair<std::string_view, Compression> kTypes[] = {
      {"application/vnd.oci.image.layer.v1.tar", Compression::kNone},
      {"application/vnd.oci.image.layer.v1.tar+gzip", Compression::kGzip},
      {"application/vnd.oci.image.layer.v1.tar+zstd", Compression::kZstd},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar", Compression::kNone},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+gzip", Compression::kGzip},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+zstd", Compression::kZstd},
      {"application/vnd.docker.image.rootfs.diff.tar.gzip", Compression::kGzip},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar.gzip", Compression::kGzip},
  };
  for (const auto& [name, c] : kTypes) {
    if (t == name) return c;
  }
  return std::unexpected(PlainError(fmt::format("unsupported media type: layer \"{}\"", t),
                                    ErrUnsupportedMediaType()));
}

// Older writers leave out a descriptor's media type: the blob's own mediaType field, or its shape
// (a list of manifests, or a config), tells what it is.
Result<void> FillMediaType(const std::string& layout_dir, Descriptor& desc) {
  // A type given in the descriptor wins and saves reading the blob. If neither the blob's own
  // field nor its shape settles the matter, the type stays empty and ReadOciImage ends up refusing
  // it.
  if (!desc.media_type.empty()) return {};
  ZARN_ASSIGN_OR_RETURN(std::string data, ReadSmallBlob(layout_dir, desc));
  ZARN_ASSIGN_OR_RETURN(Json j, ParseJsonObject(data, "blob " + desc.digest));
  if (auto t = j.find("mediaType"); t != j.end() && t->is_string()) {
    desc.media_type = t->get<std::string>();
  } else if (j.contains("manifests")) {
    desc.media_type = kMediaTypeOciIndex;
  } else if (j.contains("config")) {
    desc.media_type = kMediaTypeOciManifest;
  }
  return {};
}

// Picks the one manifest of a nested index: its single entry, else the entry for this machine.
Result<Descriptor> PickFromIndex(const std::string& layout_dir, const Descriptor& index_desc,
                                 int depth) {
  // ReadOciImage starts at depth 1, so four indexes in a chain are followed and a fifth is refused
  // before its blob is read.
  if (depth > 4) return std::unexpected(Errorf("index {}: nested too deep", index_desc.digest));
  ZARN_ASSIGN_OR_RETURN(std::string data, ReadSmallBlob(layout_dir, index_desc));
  ZARN_ASSIGN_OR_RETURN(Json index, ParseJsonObject(data, "index " + index_desc.digest));
  auto manifests = index.find("manifests");
  if (manifests == index.end() || !manifests->is_array() || manifests->empty()) {
    return std::unexpected(PlainWrap(ErrNoImage(), "index " + index_desc.digest));
  }
  const Json* chosen = nullptr;
  // A single entry is taken whatever platform it names, so an image built for another architecture
  // still converts.
  if (manifests->size() == 1) {
    chosen = &(*manifests)[0];
  } else {
    // The first entry for linux and this architecture wins. The variant is not compared, and
    // entries without a platform are passed over.
    for (const Json& m : *manifests) {
      auto platform = m.find("platform");
      if (platform == m.end() || !platform->is_object()) continue;
      if (platform->value("os", "") == "linux" &&
          platform->value("architecture", "") == kHostArch) {
        chosen = &m;
        break;
      }
    }
    if (chosen == nullptr) {
      return std::unexpected(
          Errorf("index {}: no image for linux/{}", index_desc.digest, kHostArch));
    }
  }
  ZARN_ASSIGN_OR_RETURN(Descriptor d, ParseDescriptor(*chosen, "index " + index_desc.digest));
  ZARN_TRY(FillMediaType(layout_dir, d));
  // The chosen entry may itself be an index; the same choice is then made one level down.
  if (IsIndexType(d.media_type)) return PickFromIndex(layout_dir, d, depth + 1);
  return d;
}

}  // namespace

// The error objects below are function-local statics: built on first use and handed out by
// reference, so each call answers the same object.
const Error& ErrMoreThanOneImage() {
  static const Error err = PlainError("more than one image in oci, choose an image");
  return err;
}

const Error& ErrNoImage() {
  static const Error err = PlainError("no image in oci layout");
  return err;
}

const Error& ErrBlobDigestMismatch() {
  static const Error err = PlainError("blob digest mismatch");
  return err;
}

const Error& ErrUnsupportedMediaType() {
  static const Error err = PlainError("unsupported media type");
  return err;
}

Result<OciImage> ReadOciImage(const std::string& layout_dir) {
  ZARN_ASSIGN_OR_RETURN(std::string layout_text, ReadSmallFile(layout_dir + "/oci-layout"));
  ZARN_ASSIGN_OR_RETURN(Json layout, ParseJsonObject(layout_text, layout_dir + "/oci-layout"));
  auto version = layout.find("imageLayoutVersion");
  // The field must be present as a string, but its value is not compared with any version.
  if (version == layout.end() || !version->is_string()) {
    return std::unexpected(Errorf("{}/oci-layout: no imageLayoutVersion", layout_dir));
  }

  ZARN_ASSIGN_OR_RETURN(std::string index_text, ReadSmallFile(layout_dir + "/index.json"));
  ZARN_ASSIGN_OR_RETURN(Json index, ParseJsonObject(index_text, layout_dir + "/index.json"));
  auto manifests = index.find("manifests");
  // Missing, null and empty all mean a layout without an image; a value of another type is
  // malformed and gets its own error below.
  if (manifests == index.end() || manifests->is_null() ||
      (manifests->is_array() && manifests->empty())) {
    return std::unexpected(ErrNoImage());
  }
  if (!manifests->is_array()) {
    return std::unexpected(Errorf("{}/index.json: manifests is not a list", layout_dir));
  }
  // Counts the top-level entries only. One entry that points to a multi-platform index is accepted
  // and narrowed down by PickFromIndex.
  if (manifests->size() != 1) return std::unexpected(ErrMoreThanOneImage());
  ZARN_ASSIGN_OR_RETURN(Descriptor top, ParseDescriptor((*manifests)[0], "index.json"));
  ZARN_TRY(FillMediaType(layout_dir, top));

  Descriptor manifest_desc = top;
  if (IsIndexType(top.media_type)) {
    ZARN_ASSIGN_OR_RETURN(manifest_desc, PickFromIndex(layout_dir, top, 1));
  }
  // Also catches a type that FillMediaType could not determine.
  if (!IsManifestType(manifest_desc.media_type)) {
    return std::unexpected(
        PlainError(fmt::format("unsupported media type: manifest \"{}\"", manifest_desc.media_type),
                   ErrUnsupportedMediaType()));
  }

  OciImage image;
  image.manifest_digest = manifest_desc.digest;
  ZARN_ASSIGN_OR_RETURN(std::string manifest_text, ReadSmallBlob(layout_dir, manifest_desc));
  const std::string what = "manifest " + manifest_desc.digest;
  ZARN_ASSIGN_OR_RETURN(Json manifest, ParseJsonObject(manifest_text, what));
  auto config = manifest.find("config");
  if (config == manifest.end()) return std::unexpected(Errorf("{}: no config", what));
  ZARN_ASSIGN_OR_RETURN(image.config, ParseDescriptor(*config, what));
  // Kept as the exact bytes whose digest was checked. Writing the config out from parsed JSON
  // could change them, and they would no longer match the digest.
  ZARN_ASSIGN_OR_RETURN(image.config_data, ReadSmallBlob(layout_dir, image.config));

  auto layers = manifest.find("layers");
  if (layers != manifest.end() && !layers->is_array()) {
    return std::unexpected(Errorf("{}: layers is not a list", what));
  }
  const std::string config_what = "config " + image.config.digest;
  ZARN_ASSIGN_OR_RETURN(Json config_json, ParseJsonObject(image.config_data, config_what));
  std::vector<std::string> diff_ids;
  try {
    // at() throws on a missing key and get() on an entry that isn't a string; the handler reports
    // both with the config's digest.
    for (const Json& id : config_json.at("rootfs").at("diff_ids")) {
      diff_ids.push_back(id.get<std::string>());
    }
  } catch (const Json::exception& e) {
    return std::unexpected(Errorf("{}: rootfs.diff_ids: {}", config_what, e.what()));
  }
  size_t layer_count = layers == manifest.end() ? 0 : layers->size();
  // Layers and diff_ids are paired by position, so with unequal counts there is no telling which
  // belongs to which. A manifest without layers counts as 0 and needs an empty list.
  if (diff_ids.size() != layer_count) {
    return std::unexpected(
        Errorf("{}: {} diff_ids for {} layers", config_what, diff_ids.size(), layer_count));
  }
  for (size_t i = 0; i < layer_count; ++i) {
    LayerBlob layer;
    ZARN_ASSIGN_OR_RETURN(layer.descriptor, ParseDescriptor((*layers)[i], what));
    ZARN_ASSIGN_OR_RETURN(layer.compression, LayerCompression(layer.descriptor.media_type));
    // Checked here because StreamLayer picks its hash by the algorithm in the diff_id.
    if (auto ok = ValidateDigest(diff_ids[i]); !ok) {
      return std::unexpected(
          PlainWrap(ok.error(), fmt::format("{}: diff_id \"{}\"", config_what, diff_ids[i])));
    }
    layer.diff_id = diff_ids[i];
    image.layers.push_back(std::move(layer));
  }
  return image;
}

Result<uint64_t> StreamLayer(const std::string& layout_dir, const LayerBlob& layer,
                             const ChunkFn& out) {
  Hasher diff_hasher(Algorithm(layer.diff_id));
  uint64_t total = 0;
  // The decoders pass their output through here, so the diff_id hash and the byte count cover just
  // what the caller receives.
  auto emit = [&](std::string_view chunk) -> Result<void> {
    diff_hasher.Update(chunk);
    total += chunk.size();
    return out(chunk);
  };
  const std::string& digest = layer.descriptor.digest;
  std::string buf;
  // A decoder failure is held until the whole blob was read: when the stored bytes are corrupt,
  // the digest mismatch is the fault to report, not the garbled stream it causes.
  Error decode_error;
  auto read_blob =
      [&](const std::function<Result<void>(std::string_view)>& decode) -> Result<void> {
    ZARN_TRY(ReadBlob(layout_dir, layer.descriptor, [&](std::string_view in) -> Result<void> {
      // The rest of the input is still read and hashed by ReadBlob, just not decoded. An error
      // from `out` is not held back like this: it comes back through `decode` and stops the
      // reading at once.
      if (decode_error) return {};
      return decode(in);
    }));
    // Reached only when the stored bytes match their digest, so the decoder's complaint is then
    // about the blob as it was published.
    if (decode_error) return std::unexpected(decode_error);
    return {};
  };

  switch (layer.compression) {
    case Compression::kNone:
      // The chunks are already the layer's data. Both hashes run over the same bytes here, but
      // they are compared with different digests.
      ZARN_TRY(ReadBlob(layout_dir, layer.descriptor, emit));
      break;

    case Compression::kGzip: {
      z_stream zs{};
      // 16 + MAX_WBITS: gzip framing only.
      if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        return std::unexpected(Errorf("layer {}: inflateInit failed", digest));
      }
      std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, inflateEnd);
      buf.resize(kChunk);
      // True after a member's last byte. The reset waits for more input, so that the flag still
      // stands when the blob ends there and can tell a complete stream from a cut one.
      bool at_member_end = false;
      ZARN_TRY(read_blob([&](std::string_view in) -> Result<void> {
        // zlib's next_in is not const in its default form, but inflate doesn't write to the input.
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs.avail_in = static_cast<uInt>(in.size());
        // One input chunk can expand to many output buffers, so inflate is called until the input
        // is used up. The stream state lives in `zs` and carries a member across chunk borders.
        while (zs.avail_in > 0) {
          if (at_member_end) {
            // Another gzip member follows (concatenated streams read as one).
            inflateReset(&zs);
            at_member_end = false;
          }
          zs.next_out = reinterpret_cast<Bytef*>(buf.data());
          zs.avail_out = static_cast<uInt>(buf.size());
          int rc = inflate(&zs, Z_NO_FLUSH);
          if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            decode_error =
                Errorf("layer {}: gzip: {}", digest, zs.msg != nullptr ? zs.msg : "invalid data");
            return {};
          }
          // avail_out is the room left: with a buffer of 1048576 bytes and 1048000 left, 576 were
          // produced. A call may take in input and produce nothing, hence the test.
          size_t produced = buf.size() - zs.avail_out;
          if (produced > 0) ZARN_TRY(emit(std::string_view(buf.data(), produced)));
          if (rc == Z_STREAM_END) at_member_end = true;
        }
        return {};
      }));
      // Holds for a stream cut inside a member and also for an empty blob, which has no member at
      // all.
      if (!at_member_end) {
        return std::unexpected(Errorf("layer {}: gzip: unexpected end of data", digest));
      }
      break;
    }

    case Compression::kZstd: {
      std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> zs(ZSTD_createDStream(),
                                                                    ZSTD_freeDStream);
      // At least the size zstd recommends for its output, which lets a whole decoded block be
      // flushed in one call.
      buf.resize(ZSTD_DStreamOutSize() > kChunk ? ZSTD_DStreamOutSize() : kChunk);
      // The decoder's last answer: 0 when a frame is complete and flushed, otherwise a hint that
      // more is to come. Starting at 0 lets an empty blob through as an empty layer, unlike gzip.
      size_t last = 0;
      ZARN_TRY(read_blob([&](std::string_view in) -> Result<void> {
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        // After a completed frame the next call starts a new one by itself, so concatenated frames
        // need no reset.
        while (input.pos < input.size) {
          ZSTD_outBuffer output{buf.data(), buf.size(), 0};
          last = ZSTD_decompressStream(zs.get(), &output, &input);
          if (ZSTD_isError(last)) {
            decode_error = Errorf("layer {}: zstd: {}", digest, ZSTD_getErrorName(last));
            return {};
          }
          if (output.pos > 0) ZARN_TRY(emit(std::string_view(buf.data(), output.pos)));
        }
        return {};
      }));
      // Flush what the decoder still holds once the input has ended.
      for (;;) {
        ZSTD_inBuffer input{nullptr, 0, 0};
        ZSTD_outBuffer output{buf.data(), buf.size(), 0};
        // Nothing is pending after a finished frame. Otherwise the decoder is called with empty
        // input until it produces no more, which also ends the loop for a truncated stream.
        if (last == 0) break;
        last = ZSTD_decompressStream(zs.get(), &output, &input);
        if (ZSTD_isError(last)) {
          return std::unexpected(Errorf("layer {}: zstd: {}", digest, ZSTD_getErrorName(last)));
        }
        if (output.pos == 0) break;
        ZARN_TRY(emit(std::string_view(buf.data(), output.pos)));
      }
      // Still nonzero after the flush: the input ended inside a frame.
      if (last != 0) {
        return std::unexpected(Errorf("layer {}: zstd: unexpected end of data", digest));
      }
      break;
    }
  }

  std::string got = diff_hasher.Digest();
  // Known only after the last chunk went to `out`, so on this error the caller has to discard what
  // it received. WriteLayer counts on the check in its discarding pass.
  if (got != layer.diff_id) {
    return std::unexpected(
        Errorf("layer {}: uncompressed digest {} differs from the config's diff_id {}", digest, got,
               layer.diff_id));
  }
  // The uncompressed size, which WriteLayer puts in the tar header.
  return total;
}

}  // namespace zarn::oci
