// OCI layout → docker-archive conversion benchmark tool.
//
//   oci_import_bench make-layout DIR TOTAL_MIB LAYERS
//       writes an OCI image layout of LAYERS gzip layers holding TOTAL_MIB of uncompressed file
//       data in all, half pseudo-random and half text, so that gzip has real work to undo;
//   oci_import_bench convert DIR TAG OUT [file|sink]
//       converts it with WriteDockerArchiveFile (file, one decompression per layer) or through
//       the Sink interface into OUT (sink, two decompressions per layer) and prints the figures;
//   oci_import_bench import docker|containerd DIR TAG
//       loads the layout into the runtime the way the service does (the backend's ImportOciImage,
//       reaching the daemon through DOCKER_HOST or CONTAINERD_ADDRESS), checks that the runtime
//       then lists TAG, and prints the figures, the peak RSS of this process and that of its
//       children (ctr) apart.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include "deployment/runtime/container_containerd.h"
#include "deployment/runtime/container_docker.h"
#include "platform/oci/docker_archive.h"

namespace {

using Json = nlohmann::json;

// Running digest, so that a layer can be hashed piece by piece without being held in memory. Hex()
// ends the digest: call it once, after the last Update. The object owns its context and must not
// be copied, or two destructors would free the same one.
class Sha256 {
 public:
  Sha256() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    std::string s;
    for (unsigned i = 0; i < n; ++i) s += fmt::format("{:02x}", md[i]);
    return s;
  }

 private:
  // Set before the constructor's body runs, which already needs the context.
  EVP_MD_CTX* ctx_ = EVP_MD_CTX_new();
};

// Names the blob by the digest of its own bytes and returns that digest in the form descriptors
// use. The blobs/sha256 folder must exist, so MakeLayout creates it first.
std::string StoreBlob(const std::string& dir, const std::string& data) {
  Sha256 h;
  h.Update(data.data(), data.size());
  std::string hex = h.Hex();
  std::ofstream(dir + "/blobs/sha256/" + hex, std::ios::binary) << data;
  return "sha256:" + hex;
}

// One gzip layer: a tar with one file of `size` bytes, compressed as it is produced.
Json MakeLayer(const std::string& dir, int index, uint64_t size, std::string* diff_id) {
  // The final name is the digest of the compressed bytes, known only at the end, so the layer is
  // written under a temporary name in the same folder and renamed. Layers are made one after
  // another, so they can share that name.
  std::string tmp = dir + "/blobs/sha256/tmp";
  FILE* out = std::fopen(tmp.c_str(), "wb");
  // Two digests are needed: the compressed one names the blob, the uncompressed one becomes the
  // diff_id in the image config.
  Sha256 compressed, uncompressed;
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> zbuf(1 << 20);
  uint64_t stored = 0;
  // Hashes, compresses and writes one piece. zlib may hold back output between calls, so the last
  // piece must come with Z_FINISH.
  auto feed = [&](const char* p, size_t n, int flush) {
    uncompressed.Update(p, n);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    zs.avail_in = static_cast<uInt>(n);
    // A full output buffer means that more may be waiting, so deflate runs again until it leaves
    // room.
    do {
      zs.next_out = zbuf.data();
      zs.avail_out = static_cast<uInt>(zbuf.size());
      deflate(&zs, flush);
      size_t got = zbuf.size() - zs.avail_out;
      compressed.Update(zbuf.data(), got);
      std::fwrite(zbuf.data(), 1, got, out);
      stored += got;
    } while (zs.avail_out == 0);
  };
  // ustar header for one regular file.
  char h[512] = {};
  std::string name = fmt::format("data/layer{}.bin", index);
  std::memcpy(h, name.data(), name.size());
  std::snprintf(h + 100, 8, "%07o", 0644);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  // Eleven octal digits and a closing NUL: 1 MiB is written as 00004000000.
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = '0';
  // The literal is split because "\000" would be read as a single octal escape and lose the
  // version digits.
  std::memcpy(h + 257,
              "ustar\0"
              "00",
              8);
  // The checksum is taken with its own field filled with spaces, and after all other fields are
  // set. The six digits and NUL written afterwards leave the eighth byte a space.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  std::snprintf(h + 148, 8, "%06o", sum);
  feed(h, sizeof h, Z_NO_FLUSH);

  std::string block(1 << 16, '\0');
  // Seeded by the layer index, so layers get different data while a repeated run gets the same.
  uint64_t state = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(index);
  for (uint64_t left = size; left > 0;) {
    for (size_t i = 0; i < block.size() / 2; i += 8) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      std::memcpy(&block[i], &state, 8);
    }
    // The phrase is 44 characters long; adding left / 7 shifts where it starts from block to
    // block.
    for (size_t i = block.size() / 2; i < block.size(); ++i) {
      block[i] = "the quick brown fox jumps over the lazy dog "[(i + left / 7) % 44];
    }
    // The last block may be cut short. For 100000 bytes the second block gives 34464: its 32768
    // pseudo-random bytes and only 1696 of text.
    size_t n = left < block.size() ? static_cast<size_t>(left) : block.size();
    feed(block.data(), n, Z_NO_FLUSH);
    left -= n;
  }
  // Fills the file up to a 512-byte boundary, then adds the two zero blocks that end a tar. A size
  // of 1000 needs 24 + 1024 bytes; the outer % 512 makes the fill zero when the size is already a
  // multiple.
  std::string pad((512 - size % 512) % 512 + 1024, '\0');
  feed(pad.data(), pad.size(), Z_FINISH);
  deflateEnd(&zs);
  std::fclose(out);
  std::string hex = compressed.Hex();
  // The file is closed first, so that all buffered bytes are written before the blob gets its
  // final name.
  std::filesystem::rename(tmp, dir + "/blobs/sha256/" + hex);
  *diff_id = "sha256:" + uncompressed.Hex();
  return Json{{"mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"},
              {"digest", "sha256:" + hex},
              {"size", stored}};
}

// Builds from the inside out, because each level holds the digest of the one below: layers,
// config, manifest, index. The index carries no tag; convert and import get it from the command
// line.
int MakeLayout(const std::string& dir, uint64_t total_mib, int layers) {
  std::filesystem::create_directories(dir + "/blobs/sha256");
  std::ofstream(dir + "/oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  Json descs = Json::array();
  std::vector<std::string> diff_ids;
  for (int i = 0; i < layers; ++i) {
    std::string diff_id;
    // Integer division drops the remainder: 100 MiB over 3 layers gives 34952533 bytes each, one
    // byte short of the total.
    descs.push_back(MakeLayer(dir, i, (total_mib << 20) / layers, &diff_id));
    diff_ids.push_back(diff_id);
  }
  Json config = {{"architecture", "amd64"},
                 {"os", "linux"},
                 {"config", {{"Cmd", {"/bin/true"}}}},
                 {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}}};
  // Serialized once, so the digest and size in the manifest describe exactly the bytes stored.
  std::string config_text = config.dump();
  std::string config_digest = StoreBlob(dir, config_text);
  Json manifest = {{"schemaVersion", 2},
                   {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                   {"config",
                    {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                     {"digest", config_digest},
                     {"size", config_text.size()}}},
                   {"layers", descs}};
  std::string manifest_text = manifest.dump();
  std::string manifest_digest = StoreBlob(dir, manifest_text);
  Json index = {{"schemaVersion", 2},
                {"manifests",
                 {{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                   {"digest", manifest_digest},
                   {"size", manifest_text.size()}}}}};
  std::ofstream(dir + "/index.json") << index.dump();
  return 0;
}

// Borrows the descriptor; Convert opens and closes it.
class FdSink : public zarn::oci::Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  zarn::Result<void> Write(std::string_view data) override {
    // write may take only part of the data, so the rest is offered again until none is left.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) return std::unexpected(zarn::PlainError(std::strerror(errno)));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

int Convert(const std::string& dir, const std::string& tag, const std::string& out,
            const std::string& mode) {
  auto start = std::chrono::steady_clock::now();
  zarn::Result<zarn::oci::ArchiveStats> stats;
  // Any mode other than "sink" takes the file path. Opening and closing the output falls within
  // the measured time.
  if (mode == "sink") {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    FdSink sink(fd);
    stats = zarn::oci::WriteDockerArchive(dir, tag, sink);
    close(fd);
  } else {
    stats = zarn::oci::WriteDockerArchiveFile(dir, tag, out);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!stats) {
    fmt::print(stderr, "convert: {}\n", stats.error().Text());
    return 1;
  }
  // The rate is based on archive bytes written, in units of 10^6: 500000000 bytes in 2 s print as
  // 250 MB/s.
  fmt::print("{}: {} bytes in {:.2f} s, {:.0f} MB/s\n", mode, stats->bytes_written, secs,
             static_cast<double>(stats->bytes_written) / 1e6 / secs);
  return 0;
}

// Adds up the files as stored, with layers still compressed, so the import rate is not comparable
// with the one from convert.
uint64_t LayoutBytes(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// Connecting to the runtime and sizing the layout come before the clock starts, and the listing
// check after it stops, so the wall time covers ImportOciImage alone.
int Import(const std::string& runtime, const std::string& dir, const std::string& tag) {
  std::unique_ptr<zarn::deployment::ContainerDaemon> daemon;
  if (runtime == "docker") {
    auto made = zarn::deployment::NewContainerDaemonDocker();
    if (!made) {
      fmt::print(stderr, "import: {}\n", made.error().Text());
      return 1;
    }
    daemon = std::move(*made);
  } else {
    auto made = zarn::deployment::NewContainerDaemonContainerd();
    if (!made) {
      fmt::print(stderr, "import: {}\n", made.error().Text());
      return 1;
    }
    daemon = std::move(*made);
  }
  uint64_t bytes = LayoutBytes(dir);
  auto start = std::chrono::steady_clock::now();
  auto imported = daemon->ImportOciImage(dir, tag);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!imported) {
    fmt::print(stderr, "import: {}\n", imported.error().Text());
    return 1;
  }
  // The figure counts only if the runtime now holds the image.
  auto images = daemon->GetImages();
  if (!images) {
    fmt::print(stderr, "import: {}\n", images.error().Text());
    return 1;
  }
  // The names are compared exactly, so TAG must be spelled as the runtime lists it.
  if (std::none_of(
          images->begin(), images->end(),
          [&](const zarn::deployment::ContainerImageDaemon& i) { return i.name == tag; })) {
    fmt::print(stderr, "import: {} is not listed after the import; the runtime lists:\n", tag);
    for (const auto& i : *images) fmt::print(stderr, "  {}\n", i.name);
    return 1;
  }
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  // Covers only children that have ended and been waited for. Its ru_maxrss is that of the largest
  // child, not a sum.
  getrusage(RUSAGE_CHILDREN, &children);
  fmt::print("{}: {} layout bytes in {:.2f} s, {:.0f} MB/s, listed as {}\n", runtime, bytes, secs,
             static_cast<double>(bytes) / 1e6 / secs, tag);
  // One line for the script: wall seconds, layout bytes, then CPU seconds and peak RSS (KiB) of
  // this process and of its children.
  fmt::print("figures {:.3f} {} {:.2f} {} {:.2f} {}\n", secs, bytes,
             Seconds(self.ru_utime) + Seconds(self.ru_stime), self.ru_maxrss,
             Seconds(children.ru_utime) + Seconds(children.ru_stime), children.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "make-layout") {
    return MakeLayout(args[1], std::stoull(args[2]), std::stoi(args[3]));
  }
  // A missing fifth argument means file mode.
  if ((args.size() == 4 || args.size() == 5) && args[0] == "convert") {
    return Convert(args[1], args[2], args[3], args.size() == 5 ? args[4] : "file");
  }
  // The runtime name is checked here, which lets Import treat everything but "docker" as
  // containerd.
  if (args.size() == 4 && args[0] == "import" && (args[1] == "docker" || args[1] == "containerd")) {
    return Import(args[1], args[2], args[3]);
  }
  fmt::print(stderr,
             "usage: oci_import_bench make-layout DIR TOTAL_MIB LAYERS\n"
             "       oci_import_bench convert DIR TAG OUT [file|sink]\n"
             "       oci_import_bench import docker|containerd DIR TAG\n");
  return 2;
}
