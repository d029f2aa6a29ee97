// zarn-chart: deployment metadata of charts, for chart authors and for the tests' fixtures.

#include <iostream>
#include <string>
#include <vector>

#include "tools/chart_command.h"
#include "tools/chart_tpl.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "tpl")
    return zarn::tools::RunChartTpl(argc - 1, argv + 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  return zarn::tools::ChartMain(args, std::cout, std::cerr);
}
