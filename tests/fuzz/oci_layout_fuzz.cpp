// Fuzzes the OCI layout reader and the layer decoders. The input holds up to four parts split by
// "\n--\n": a manifest, a config, a layer blob, and the media type that index.json gives the
// manifest. The harness stores them as blobs of a layout whose index.json names the manifest.
// Digests and sizes a fuzzer cannot compute are filled in: "@DIFF@" in the config becomes the
// layer's sha256 (right for uncompressed layers); in the manifest "@CONFIG@" and "@CSIZE@" become
// the config's digest and size, "@LAYER@" and "@SIZE@" the layer's.

#include <openssl/evp.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/oci/oci_layout.h"

namespace {

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out = "sha256:";
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

void Replace(std::string& s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

const std::string& LayoutDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "oci-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

std::string Store(const std::string& data) {
  std::string digest = Sha256(data);
  std::ofstream(LayoutDir() + "/blobs/sha256/" + digest.substr(7), std::ios::binary) << data;
  return digest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  while (parts.size() < 3) {
    size_t sep = in.find("\n--\n");
    if (sep == std::string_view::npos) break;
    parts.emplace_back(in.substr(0, sep));
    in.remove_prefix(sep + 4);
  }
  parts.emplace_back(in);
  parts.resize(4);
  std::string& manifest = parts[0];
  std::string& config = parts[1];
  const std::string& layer = parts[2];

  const std::string& dir = LayoutDir();
  std::filesystem::remove_all(dir + "/blobs");
  std::filesystem::create_directories(dir + "/blobs/sha256");
  std::ofstream(dir + "/oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  std::string layer_digest = Store(layer);
  Replace(config, "@DIFF@", layer_digest);
  std::string config_digest = Store(config);
  Replace(manifest, "@CONFIG@", config_digest);
  Replace(manifest, "@CSIZE@", std::to_string(config.size()));
  Replace(manifest, "@LAYER@", layer_digest);
  Replace(manifest, "@SIZE@", std::to_string(layer.size()));
  std::string manifest_digest = Store(manifest);
  std::ofstream(dir + "/index.json") << fmt::format(
      R"({{"schemaVersion":2,"manifests":[{{"mediaType":"{}","digest":"{}","size":{}}}]}})",
      parts[3].empty() ? zarn::oci::kMediaTypeOciManifest : parts[3], manifest_digest,
      manifest.size());

  auto image = zarn::oci::ReadOciImage(dir);
  if (!image) {
    if (image.error().Text().empty()) std::abort();
    return 0;
  }
  if (image->config_data != config) std::abort();
  for (const auto& l : image->layers) {
    uint64_t seen = 0;
    auto n = zarn::oci::StreamLayer(dir, l, [&](std::string_view c) -> zarn::Result<void> {
      seen += c.size();
      return {};
    });
    if (n && *n != seen) std::abort();
  }
  return 0;
}
