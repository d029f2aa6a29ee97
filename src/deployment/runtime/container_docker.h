#pragma once

// The Docker Engine backend of ContainerDaemon, over the Engine API (docker_client.h).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "deployment/runtime/container_daemon.h"
#include "deployment/runtime/docker_client.h"

namespace zarn::deployment {

class ContainerDaemonDocker : public ContainerDaemon {
 public:
  explicit ContainerDaemonDocker(DockerClientConfig config) : client(std::move(config)) {}

  // Image list without intermediate images or filters: one name per repository tag, skipping
  // "<none>:<none>". Fails with "failed to get the container image list".
  Result<std::vector<ContainerImageDaemon>> GetImages() override;
  // Streams the file into a quiet load and returns the daemon's answer, trimmed and not
  // inspected. Fails with "failed to open an image file" or "failed to initiate an image file
  // load".
  Result<std::string> ImportDockerArchiveImage(const std::string& image_file) override;
  // Pulls one tag ("latest" when the reference names none) or digest; the progress stream is
  // scanned with detectErrorMessage. Fails with "failed to initiate an image pull" (the daemon
  // refused) or "failed to pull an image" (an error inside the stream).
  Result<std::string> PullImage(const std::string& image,
                                const std::optional<RegistryAuth>& auth) override;
  // Fails with "failed to tag an image".
  Result<void> TagImage(const std::string& source, const std::string& target) override;
  // Streams the docker-archive, made while it is sent, into a load over this backend's
  // connection: nothing is written to disk. Returns the copy report and the daemon's answer.
  // Fails with "invalid OCI image", "invalid destination docker tag" (internal detail the tag),
  // CopyContainerImage's errors (also when the daemon refuses the archive), or LoadImageStream's.
  Result<std::string> ImportOciImage(const std::string& image_dir, const std::string& tag) override;

  // A quiet load of a docker-archive produced by `read` (sent chunked as application/x-tar over
  // this backend's connection and negotiated version). Returns the daemon's answer, trimmed and
  // not inspected (detectErrorMessage finds a refused archive). Fails with "failed to initiate
  // an image file load" around the daemon's refusal or around the error of `read`, which ends
  // the upload.
  [[nodiscard]] Result<std::string> LoadImageStream(const DockerBodyReader& read);

  DockerClient client;
};

// Creates the backend from the environment; does not contact the daemon. Fails with "to
// connect to the Docker daemon" (for example an invalid DOCKER_HOST).
[[nodiscard]] Result<std::unique_ptr<ContainerDaemonDocker>> NewContainerDaemonDocker();

// Scans a Docker JSON progress stream: the first message with an "errorDetail" object gives an
// error with its "message"; else the first non-empty "error" string; malformed JSON is an error
// too. Null when the stream holds none.
Error detectErrorMessage(std::string_view stream);

// The X-Registry-Auth value: {"password":KEY,"username":USER} in URL-safe base64 with padding
// (the daemon ignores standard base64 that contains "+" or "/").
std::string EncodeRegistryAuth(const RegistryAuth& auth);

}  // namespace zarn::deployment
