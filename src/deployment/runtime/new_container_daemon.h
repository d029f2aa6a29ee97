#pragma once

// The container runtime of a node by its name, as the setting names it: "docker" (Docker Engine)
// or "containerd".

#include <memory>
#include <string>

#include "base/error.h"
#include "deployment/runtime/container_daemon.h"

namespace zarn::deployment {

// Errors: "unknown container runtime" (internal detail: the name), and those of
// NewContainerDaemonDocker and NewContainerDaemonContainerd.
[[nodiscard]] Result<std::unique_ptr<ContainerDaemon>> NewContainerDaemon(
    const std::string& runtime);

}  // namespace zarn::deployment
