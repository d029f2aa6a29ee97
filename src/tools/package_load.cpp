#include "tools/package_load.h"

#include <memory>

#include "base/error.h"
#include "deployment/runtime/container_containerd.h"
#include "deployment/runtime/container_docker.h"
#include "deployment/service/env_settings.h"

namespace zarn::tools {
namespace {

// The backend the service would choose for the same environment.
Result<std::unique_ptr<deployment::ContainerDaemon>> NewDaemon() {
  std::string runtime = deployment::GetContainerRuntime();
  if (runtime == "docker") {
    ZARN_ASSIGN_OR_RETURN(auto d, deployment::NewContainerDeamonDocker());
    return std::unique_ptr<deployment::ContainerDaemon>(std::move(d));
  }
  if (runtime == "containerd") {
    ZARN_ASSIGN_OR_RETURN(auto d, deployment::NewContainerDeamonContainerd());
    return std::unique_ptr<deployment::ContainerDaemon>(std::move(d));
  }
  return std::unexpected(WithInternal(New("unknown container runtime"), runtime));
}

}  // namespace

int LoadImages(const std::vector<std::pair<std::string, std::string>>& images, std::ostream& out,
               std::ostream& err) {
  if (images.empty()) {
    out << "no images to load\n";
    return 0;
  }
  auto daemon = NewDaemon();
  if (!daemon) {
    err << "Error: " << daemon.error().Text() << "\n";
    return 1;
  }
  for (const auto& [dir, tag] : images) {
    if (tag.empty()) {
      err << "Error: the image in " << dir << " has no tag in its metadata\n";
      return 1;
    }
    auto report = (*daemon)->ImportOciImage(dir, tag);
    if (!report) {
      err << "Error: " << report.error().Text() << "\n";
      return 1;
    }
    out << "loaded " << tag << "\n";
  }
  return 0;
}

}  // namespace zarn::tools
