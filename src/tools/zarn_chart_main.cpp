// zarn-chart: deployment metadata of charts, for chart authors and for the tests' fixtures.

#include <iostream>
#include <string>
#include <vector>

#include "tools/chart_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zarn::tools::ChartMain(args, std::cout, std::cerr);
}
