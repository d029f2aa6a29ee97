// zarn-chart: deployment metadata of charts, for chart authors and for the tests' fixtures.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/chart_command.h"
#include "tools/chart_tpl.h"

int main(int argc, char** argv) {
  // One short run that allocates many small pieces and frees most of them at the end. Every
  // heap is grown in large steps (the top pad holds for the threads' arenas too), never trimmed
  // and without mmap for big buffers: far fewer system calls and page faults. The templates are
  // parsed on several threads at once; sharing one arena they would queue on its lock.
  mallopt(M_ARENA_MAX, 4);
  mallopt(M_TOP_PAD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest it takes
  // A render leaves a large tree of small pieces (templates, values, files); the process ends
  // here, so they are kept instead of freed one by one, and the process leaves without running
  // destructors once its output is out.
  std::vector<std::shared_ptr<const void>> keep_alive;
  int code = 1;
  // A fault of ours that escapes as an exception still ends as an error, never as an abort.
  try {
    if (argc > 1 && std::string(argv[1]) == "tpl") {
      code = zarn::tools::RunChartTpl(argc - 1, argv + 1);
    } else {
      std::vector<std::string> args(argv + 1, argv + argc);
      code = zarn::tools::ChartMain(args, std::cout, std::cerr, &keep_alive);
    }
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    code = 1;
  } catch (...) {
    std::cerr << "Error: unexpected failure\n";
    code = 1;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
