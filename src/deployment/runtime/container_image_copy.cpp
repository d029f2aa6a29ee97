/*
 * Checks an OCI image layout against the default signature policy and then writes it as a
 * docker-archive into a sink or a file.
 */
#include "deployment/runtime/container_image_copy.h"

#include "platform/oci/signature_policy.h"

namespace zarn::deployment {

Result<std::string> CopyContainerImage(const std::string& layout_dir, const std::string& tag,
                                       const ImageCopyDestination& destination) {
  auto policy = oci::LoadDefaultPolicy();
  if (!policy) {
    return std::unexpected(
        Wrap(policy.error(), "failed to create the policy to copy a container image"));
  }
  std::string report;
  // The lambda gives ZARN_TRY a scope to return from, so failures of both steps get the same
  // wrapping and the report.
  auto copy = [&]() -> Result<void> {
    // Runs before the write, so a refused layout puts nothing into the destination.
    ZARN_TRY(policy->CheckOciLayout(layout_dir));
    if (destination.sink != nullptr) {
      ZARN_TRY(oci::WriteDockerArchive(layout_dir, tag, *destination.sink, &report));
    } else {
      ZARN_TRY(oci::WriteDockerArchiveFile(layout_dir, tag, destination.archive_path, &report));
    }
    return {};
  };
  if (auto ok = copy(); !ok) {
    return std::unexpected(
        WithInternalf(Wrap(ok.error(), "failed to copy a container image"), "report: {}", report));
  }
  return report;
}

}  // namespace zarn::deployment
