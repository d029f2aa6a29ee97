// zarn-package: signed offline packages of charts, values and images.

#include <iostream>
#include <string>
#include <vector>

#include "tools/package_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zarn::tools::PackageMain(args, std::cout, std::cerr);
}
