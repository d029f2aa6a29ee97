#pragma once

// zarn-package: making, checking and listing signed offline packages, and loading their images
// into the node's container runtime.

#include <ostream>
#include <string>
#include <vector>

namespace zarn::tools {

// Runs one zarn-package command (args without the program name). Returns the exit status: 0 on
// success, 1 on a failure, 2 on bad usage.
int PackageMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zarn::tools
