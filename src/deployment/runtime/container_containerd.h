#pragma once

// The containerd backend of ContainerDaemon: runs containerd's `ctr` client (found through
// PATH) in the namespace "k8s.io", where Kubernetes keeps its images. ctr reaches a
// non-default socket through CONTAINERD_ADDRESS, which it inherits from the service.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deployment/runtime/container_daemon.h"

namespace zarn::deployment {

inline constexpr char kContainerdSkipVerifyEnv[] = "ZARN_DEPLOYMENT_SERVICE_CONTAINERD_SKIP_VERIFY";

class ContainerDaemonContainerd : public ContainerDaemon {
 public:
  // Fails with "failed to get the container image list" (internal detail: ctr's stderr).
  Result<std::vector<ContainerImageDaemon>> GetImages() override;
  // Fails with "failed to import an image file".
  Result<std::string> ImportDockerArchiveImage(const std::string& image_file) override;
  // Credentials travel as "--user=USER:KEY" and nowhere else. Adds "--skip-verify" when
  // ZARN_DEPLOYMENT_SERVICE_CONTAINERD_SKIP_VERIFY is "true". Fails with "failed to import an
  // image".
  Result<std::string> PullImage(const std::string& image,
                                const std::optional<RegistryAuth>& auth) override;
  // Removes target first (a failure is only logged), then tags: the tag replaces an image of
  // that name. Equal names do nothing. Fails with "failed to tag an image".
  Result<void> TagImage(const std::string& source, const std::string& target) override;
  // Writes the image as a docker-archive into a temporary "import_oci_image<digits>" file
  // (removed on return, whatever the outcome) and imports it. Returns the copy report, a line
  // feed and ctr's output. Fails with "invalid OCI image", "failed to creat a temp file",
  // "invalid destination docker archive" (internal detail "<file>:<tag>"), "failed to copy to a
  // docker archive" around CopyContainerImage's error, or ImportDockerArchiveImage's.
  Result<std::string> ImportOciImage(const std::string& image_dir, const std::string& tag) override;

  // The argument vectors the operations run (exposed for tests).
  static std::vector<std::string> PullArgs(const std::string& image,
                                           const std::optional<RegistryAuth>& auth,
                                           bool skip_verify);
};

// Checks that ctr runs ("ctr --version"); holds no connection. Fails with "failed to connect to
// the containerd daemon".
[[nodiscard]] Result<std::unique_ptr<ContainerDaemonContainerd>> NewContainerDaemonContainerd();

}  // namespace zarn::deployment
