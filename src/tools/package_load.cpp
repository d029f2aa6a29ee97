/*
 * Makes the container runtime client chosen by the environment and imports the images through it
 * one after another, stopping at the first error; with no images it makes no client and succeeds.
 */
#include "tools/package_load.h"

#include <memory>

#include "base/error.h"
#include "deployment/runtime/new_container_daemon.h"
#include "deployment/settings/env_settings.h"

namespace zarn::tools {

int LoadImages(const std::vector<std::pair<std::string, std::string>>& images, std::ostream& out,
               std::ostream& err) {
  if (images.empty()) {
    out << "no images to load\n";
    return 0;
  }
  // The runtime the service would choose in the same environment.
  auto daemon = deployment::NewContainerDaemon(deployment::GetContainerRuntime());
  if (!daemon) {
    err << "Error: " << daemon.error().Text() << "\n";
    return 1;
  }
  // Images imported before a failure are not taken back here.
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
