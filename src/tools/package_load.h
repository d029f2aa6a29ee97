#pragma once

// Loading the images of an unpacked offline package into the node's container runtime, through
// the backend the service would use (ZARN_DEPLOYMENT_SERVICE_CONTAINER_RUNTIME).

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace zarn::tools {

// Imports each (OCI layout folder, tag) in order; stops at the first failure. Returns the exit
// status (0 or 1) and writes one line per image to `out`, the failure to `err`.
int LoadImages(const std::vector<std::pair<std::string, std::string>>& images, std::ostream& out,
               std::ostream& err);

}  // namespace zarn::tools
