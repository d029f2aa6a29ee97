#pragma once

// Converting the one image of an OCI image layout into a docker-archive (the tar that
// `docker load` and `ctr images import` read):
//   <diff_id hex>.tar    each layer, uncompressed, in manifest order (a repeated layer once)
//   <config hex>.json    the config blob, bytes unchanged
//   manifest.json        [{"Config":…,"RepoTags":[…],"Layers":[…]}]
// as ustar entries with mode 0444, owner 0:0 and time 0, without directory entries.
//
// Memory stays bounded whatever the image size: layers go through in chunks of about 1 MiB.
// A tar entry's size precedes its data and the uncompressed size of a layer is nowhere in the
// layout, so:
//   - into a file, each layer is decompressed once and its header patched afterwards;
//   - into a Sink (not seekable), each layer is decompressed twice: once to count its size and
//     check its diff_id, then again into the sink. Nothing of a broken layer reaches the sink.
//
// `tag` is the image name recorded in RepoTags, in any form that Docker's reference parser
// normalises ("nginx" → "docker.io/library/nginx:latest"); a digest is refused; empty means an
// untagged image. The layout is only read; the signature policy is the caller's business (see
// signature_policy.h).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::oci {

// Where the archive bytes go, in order. A Write error stops the conversion and is returned as is.
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual Result<void> Write(std::string_view data) = 0;
};

struct ArchiveStats {
  uint64_t bytes_written = 0;  // archive size
  uint64_t layer_bytes = 0;    // uncompressed layer data, each distinct layer once
};

// The RepoTags entry for `tag`: the normalised full reference, which must carry a tag and no
// digest. Errors: the reference parser's, or "reference does not include a tag: <ref>".
[[nodiscard]] Result<std::string> DockerArchiveRepoTag(std::string_view tag);

// Both writers append a line to `*report` (when given) for each step done, as it is done:
//   Copying blob <digest> (<stored bytes> stored, <uncompressed bytes> uncompressed)
//   Copying blob <digest> (already written)
//   Copying config <digest>
//   Writing manifest to image destination
// so that after a failure it tells how far the conversion went.

// Writes the archive into `sink`. Errors: those of ReadOciImage/StreamLayer, of the tag, or the
// sink's. On failure the sink may have received part of an archive.
[[nodiscard]] Result<ArchiveStats> WriteDockerArchive(const std::string& layout_dir,
                                                      const std::string& tag, Sink& sink,
                                                      std::string* report = nullptr);

// Writes the archive into a new file at `path` (created or truncated). On failure the file is
// removed.
[[nodiscard]] Result<ArchiveStats> WriteDockerArchiveFile(const std::string& layout_dir,
                                                          const std::string& tag,
                                                          const std::string& path,
                                                          std::string* report = nullptr);

}  // namespace zarn::oci
