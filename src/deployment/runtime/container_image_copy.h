#pragma once

// Copying the one image of an OCI image layout into a docker-archive, under the system's
// signature policy: the first step of both backends' ImportOciImage.

#include <string>

#include "base/error.h"
#include "platform/oci/docker_archive.h"

namespace zarn::deployment {

// Where a copy goes: a docker-archive file at `archive_path`, or the bytes of one into `sink`
// (exactly one of them is set).
struct ImageCopyDestination {
  std::string archive_path;
  oci::Sink* sink = nullptr;
};

// Copies the image of `layout_dir` under `tag` and returns the copy's progress report.
// Errors: "failed to create the policy to copy a container image" (no policy file, or a broken
// one); "failed to copy a container image" (the policy refused the layout, the layout is broken
// or holds more or less than one image, the destination failed), with the report so far as
// internal detail "report: ...".
[[nodiscard]] Result<std::string> CopyContainerImage(const std::string& layout_dir,
                                                     const std::string& tag,
                                                     const ImageCopyDestination& destination);

}  // namespace zarn::deployment
