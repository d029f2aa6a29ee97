/*
 * Writes an image from an OCI layout as a docker-archive tar, building the tar blocks by hand.
 * WriteArchive settles the tag, reads the image description, then writes the layers, the config
 * and the manifest in that order, closing with the end-of-archive blocks. The bytes go through an
 * Output, which is either a forward-only sink or a file that can be rewritten; WriteLayer picks
 * its strategy by that difference. The Output's running offset serves both to find a header again
 * and to report the archive's size.
 */
#include "platform/oci/docker_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "platform/oci/oci_layout.h"
#include "platform/oci/reference.h"

namespace zarn::oci {
namespace {

constexpr size_t kBlock = 512;
using Block = std::array<char, kBlock>;

// The archive's destination: a sink, or a file whose earlier bytes can be rewritten.
class Output {
 public:
  virtual ~Output() = default;
  virtual Result<void> Write(std::string_view data) = 0;
  // True promises that Patch works on bytes already written; WriteLayer then decompresses a layer
  // once instead of twice.
  virtual bool CanPatch() const { return false; }
  virtual Result<void> Patch(uint64_t /*offset*/, std::string_view /*data*/) {
    return std::unexpected(PlainError("output cannot be rewritten"));
  }
  uint64_t offset() const { return offset_; }

 protected:
  // Bytes written so far. Implementations advance it in Write and leave it alone in Patch, so it
  // stays the position of the next append.
  uint64_t offset_ = 0;
};

class SinkOutput : public Output {
 public:
  // Keeps a reference, so the sink must outlive this object.
  explicit SinkOutput(Sink& sink) : sink_(sink) {}
  Result<void> Write(std::string_view data) override {
    ZARN_TRY(sink_.Write(data));
    offset_ += data.size();
    return {};
  }

 private:
  Sink& sink_;
};

class FileOutput : public Output {
 public:
  // Borrows the descriptor: WriteDockerArchiveFile opens and closes it. The offset starts at 0, so
  // the file must be empty and positioned at its start.
  FileOutput(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::PathError("write", path_, errno));
      }
      // write may take fewer bytes than asked; the loop goes on with the rest.
      data.remove_prefix(static_cast<size_t>(n));
      offset_ += static_cast<uint64_t>(n);
    }
    return {};
  }
  bool CanPatch() const override { return true; }
  Result<void> Patch(uint64_t offset, std::string_view data) override {
    // pwrite leaves the file position where it was, so later Write calls still append.
    ssize_t n = pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n != static_cast<ssize_t>(data.size())) {
      return std::unexpected(base::PathError("write", path_, errno));
    }
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

void PutOctal(char* field, size_t width, uint64_t value) {
  // width-1 octal digits and a NUL, as Go's archive/tar writes them.
  field[width - 1] = '\0';
  // Fills from the last digit backwards with leading zeros: mode 0444 in a field of 8 becomes
  // "0000444" and the NUL. Digits that don't fit are dropped, so the caller must keep the value in
  // range.
  for (size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

void PutSize(char* field, uint64_t size) {
  // Eleven octal digits hold 33 bits, so the largest size in this form is 8 GiB minus one byte.
  if (size < (uint64_t{1} << 33)) {
    PutOctal(field, 12, size);
    return;
  }
  // Past 8 GiB the octal field overflows: the base-256 form that tar readers (Go's included)
  // understand.
  field[0] = static_cast<char>(0x80);
  // Big-endian in bytes 1 to 11, behind the 0x80 marker. Exactly 8 GiB (0x200000000) gives
  // field[7] = 2 and zeros elsewhere.
  for (size_t i = 11; i > 0; --i) {
    field[i] = static_cast<char>(size & 0xff);
    size >>= 8;
  }
}

Block Header(std::string_view name, uint64_t size, char type) {
  Block b{};
  // A longer name is cut at 100 bytes here; WriteHeader has then already put the full one in a pax
  // record.
  std::memcpy(b.data(), name.data(), std::min(name.size(), size_t{100}));
  PutOctal(&b[100], 8, 0444);
  PutOctal(&b[108], 8, 0);
  PutOctal(&b[116], 8, 0);
  PutSize(&b[124], size);
  PutOctal(&b[136], 12, 0);
  b[156] = type;
  // The literal is split because "\000" would be read as a single octal escape and lose the
  // version digits "00".
  std::memcpy(&b[257],
              "ustar\0"
              "00",
              8);
  // The checksum is defined over the header with its own field read as eight spaces, so this must
  // come after the other fields are set and before the sum.
  std::memset(&b[148], ' ', 8);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  // Six octal digits, NUL, space.
  PutOctal(&b[148], 7, sum);
  b[155] = ' ';
  return b;
}

Result<void> WritePadding(Output& out, uint64_t size) {
  static const Block kZero{};
  // Tar data fills whole blocks: 1000 bytes need 24 of padding, 1024 need none. The outer modulo
  // turns a full block of padding into zero.
  size_t pad = (kBlock - size % kBlock) % kBlock;
  if (pad > 0) ZARN_TRY(out.Write(std::string_view(kZero.data(), pad)));
  return {};
}

// A header for `name`; a name longer than the ustar field goes into a pax record before it.
Result<void> WriteHeader(Output& out, std::string_view name, uint64_t size) {
  if (name.size() > 100) {
    // For a name of 120 bytes the body is 127 bytes. The search starts at 128 and stops at 130,
    // where three digits plus 127 add up, giving "130 path=...".
    std::string body = fmt::format(" path={}\n", name);
    // The record's length counts its own digits.
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    std::string record = std::to_string(len) + body;
    Block pax = Header("PaxHeaders/entry", record.size(), 'x');
    ZARN_TRY(out.Write(std::string_view(pax.data(), pax.size())));
    ZARN_TRY(out.Write(record));
    ZARN_TRY(WritePadding(out, record.size()));
  }
  // The entry's own header is the last block written, with or without a pax record; WriteLayer
  // relies on that to find it again.
  Block h = Header(name, size, '0');
  return out.Write(std::string_view(h.data(), h.size()));
}

Result<void> WriteEntry(Output& out, std::string_view name, std::string_view data) {
  ZARN_TRY(WriteHeader(out, name, data.size()));
  ZARN_TRY(out.Write(data));
  return WritePadding(out, data.size());
}

std::string_view Hex(std::string_view digest) { return digest.substr(digest.find(':') + 1); }

Result<void> WriteLayer(Output& out, const std::string& layout_dir, const LayerBlob& layer,
                        const std::string& name, ArchiveStats& stats) {
  uint64_t size = 0;
  if (out.CanPatch()) {
    ZARN_TRY(WriteHeader(out, name, 0));
    // Taken before any layer data moves the offset, and one block back from it, which skips a pax
    // record if there is one.
    uint64_t header_at = out.offset() - kBlock;
    ZARN_ASSIGN_OR_RETURN(
        size, StreamLayer(layout_dir, layer, [&](std::string_view c) { return out.Write(c); }));
    // Differs from the placeholder in size and checksum alone. A pax record depends only on the
    // name, so it needs no patch.
    Block h = Header(name, size, '0');
    ZARN_TRY(out.Patch(header_at, std::string_view(h.data(), h.size())));
  } else {
    // The first pass discards the data; it yields the size and fails on a bad layer before its
    // header goes out.
    ZARN_ASSIGN_OR_RETURN(
        size, StreamLayer(layout_dir, layer, [](std::string_view) -> Result<void> { return {}; }));
    ZARN_TRY(WriteHeader(out, name, size));
    uint64_t written = 0;
    ZARN_TRY(StreamLayer(layout_dir, layer, [&](std::string_view c) -> Result<void> {
      written += c.size();
      // The header already promises `size` bytes. Stopping before the excess is written, and
      // checking for a shortfall afterwards, catches a blob that changed between the passes.
      if (written > size) return std::unexpected(Errorf("layer {} changed while read", name));
      return out.Write(c);
    }));
    if (written != size) return std::unexpected(Errorf("layer {} changed while read", name));
  }
  stats.layer_bytes += size;
  return WritePadding(out, size);
}

Result<ArchiveStats> WriteArchive(const std::string& layout_dir, const std::string& tag,
                                  Output& out, std::string* report) {
  auto note = [&](std::string line) {
    if (report != nullptr) *report += line + "\n";
  };
  std::string repo_tag;
  if (!tag.empty()) {
    // Resolved before anything is written, so a bad tag leaves the output untouched.
    ZARN_ASSIGN_OR_RETURN(repo_tag, DockerArchiveRepoTag(tag));
  }
  ZARN_ASSIGN_OR_RETURN(OciImage image, ReadOciImage(layout_dir));
  ArchiveStats stats;

  nlohmann::ordered_json layer_names = nlohmann::ordered_json::array();
  std::set<std::string> written;
  for (const LayerBlob& layer : image.layers) {
    std::string name = fmt::format("{}.tar", Hex(layer.diff_id));
    // Added before the duplicate check: Layers must list a repeated layer each time it occurs,
    // although its file is stored once.
    layer_names.push_back(name);
    if (!written.insert(name).second) {
      note(fmt::format("Copying blob {} (already written)", layer.descriptor.digest));
      continue;
    }
    uint64_t before = stats.layer_bytes;
    ZARN_TRY(WriteLayer(out, layout_dir, layer, name, stats));
    note(fmt::format("Copying blob {} ({} stored, {} uncompressed)", layer.descriptor.digest,
                     layer.descriptor.size, stats.layer_bytes - before));
  }

  std::string config_name = fmt::format("{}.json", Hex(image.config.digest));
  ZARN_TRY(WriteEntry(out, config_name, image.config_data));
  note(fmt::format("Copying config {}", image.config.digest));

  // An ordered_json keeps the keys in the order they are set here.
  nlohmann::ordered_json entry;
  entry["Config"] = config_name;
  entry["RepoTags"] = nlohmann::ordered_json::array();
  if (!repo_tag.empty()) entry["RepoTags"].push_back(repo_tag);
  entry["Layers"] = std::move(layer_names);
  nlohmann::ordered_json manifest = nlohmann::ordered_json::array({std::move(entry)});
  ZARN_TRY(WriteEntry(out, "manifest.json", manifest.dump()));

  // A tar archive ends with two zero blocks.
  static const std::array<char, 2 * kBlock> kEnd{};
  ZARN_TRY(out.Write(std::string_view(kEnd.data(), kEnd.size())));
  note("Writing manifest to image destination");
  stats.bytes_written = out.offset();
  return stats;
}

}  // namespace

Result<std::string> DockerArchiveRepoTag(std::string_view tag) {
  ZARN_ASSIGN_OR_RETURN(Reference ref, ParseNormalizedNamed(tag));
  if (!ref.digest.empty()) {
    // "nginx@sha256:..." fails for its missing tag, "nginx:1.25@sha256:..." for its digest.
    // Without a digest, a missing tag is filled in below.
    if (ref.tag.empty()) {
      return std::unexpected(Errorf("reference does not include a tag: {}", ref.String()));
    }
    return std::unexpected(Errorf("docker-archive doesn't support digest references: {}", tag));
  }
  return TagNameOnly(std::move(ref)).String();
}

Result<ArchiveStats> WriteDockerArchive(const std::string& layout_dir, const std::string& tag,
                                        Sink& sink, std::string* report) {
  SinkOutput out(sink);
  return WriteArchive(layout_dir, tag, out, report);
}

Result<ArchiveStats> WriteDockerArchiveFile(const std::string& layout_dir, const std::string& tag,
                                            const std::string& path, std::string* report) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(base::PathError("open", path, errno));
  FileOutput out(fd, path);
  Result<ArchiveStats> result = WriteArchive(layout_dir, tag, out, report);
  // The descriptor is closed in either case, but a close error is reported only when the
  // conversion succeeded, so that it doesn't hide the earlier cause.
  if (close(fd) != 0 && result) {
    result = std::unexpected(base::PathError("close", path, errno));
  }
  if (!result) unlink(path.c_str());
  return result;
}

}  // namespace zarn::oci
