// zarn-package: signed offline packages of charts, values and images.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/package_command.h"

int main(int argc, char** argv) {
  // A fault of ours that escapes as an exception still ends as an error, never as an abort.
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    return zarn::tools::PackageMain(args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Error: unexpected failure" << std::endl;
  }
  return 1;
}
