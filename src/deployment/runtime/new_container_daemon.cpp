/*
 * Compares the runtime name exactly and case-sensitively, so "Docker" or an empty name ends in the
 * error at the bottom. A backend factory's own error passes through unchanged; its result is moved
 * into the common pointer type.
 */
#include "deployment/runtime/new_container_daemon.h"

#include "deployment/runtime/container_containerd.h"
#include "deployment/runtime/container_docker.h"

namespace zarn::deployment {

Result<std::unique_ptr<ContainerDaemon>> NewContainerDaemon(const std::string& runtime) {
  if (runtime == "docker") {
    ZARN_ASSIGN_OR_RETURN(auto d, NewContainerDaemonDocker());
    return std::unique_ptr<ContainerDaemon>(std::move(d));
  }
  if (runtime == "containerd") {
    ZARN_ASSIGN_OR_RETURN(auto d, NewContainerDaemonContainerd());
    return std::unique_ptr<ContainerDaemon>(std::move(d));
  }
  return std::unexpected(WithInternal(New("unknown container runtime"), runtime));
}

}  // namespace zarn::deployment
