#pragma once

// The node's container runtime as the service sees it: list images, load a docker-archive,
// pull from a registry, tag. Two backends: the Docker Engine (container_docker.h) and
// containerd through its `ctr` client (container_containerd.h).

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zarn::deployment {

// One image name held by the runtime (JSON key "name").
struct ContainerImageDaemon {
  std::string name;
};

// Registry credentials. Each backend encodes them for its own channel; they never reach a log.
struct RegistryAuth {
  std::string user;
  std::string key;  // password or token
};

// Output texts are free-form diagnostics for the log; callers never parse them. None of the
// errors carries an HTTP status. Implementations hold no mutable state of their own and may be
// used from several threads.
class ContainerDaemon {
 public:
  virtual ~ContainerDaemon() = default;

  // Every image name the runtime holds, in the runtime's order; untagged images give none.
  [[nodiscard]] virtual Result<std::vector<ContainerImageDaemon>> GetImages() = 0;
  // Loads the docker-archive tar file at image_file.
  [[nodiscard]] virtual Result<std::string> ImportDockerArchiveImage(
      const std::string& image_file) = 0;
  // Pulls one tagged (or digest) reference; a reference without either means its "latest" tag.
  [[nodiscard]] virtual Result<std::string> PullImage(const std::string& image,
                                                      const std::optional<RegistryAuth>& auth) = 0;
  // Gives the image named source the additional name target.
  [[nodiscard]] virtual Result<void> TagImage(const std::string& source,
                                              const std::string& target) = 0;
  // Loads the one image of the OCI layout folder image_dir under tag (a named, tagged
  // reference), through a docker-archive and the system's signature policy
  // (container_image_copy.h).
  [[nodiscard]] virtual Result<std::string> ImportOciImage(const std::string& image_dir,
                                                           const std::string& tag) = 0;
};

}  // namespace zarn::deployment
