#pragma once

// Reading the goldens of the Go reference program (tests/reference/golden/golang/).

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zarn::golang::testing {

// The lines of a golden file, without their line ends; empty when the file cannot be read.
inline std::vector<std::string> ReadGoldenLines(const std::string& name) {
  const char* root = std::getenv("ZARN_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/tests/reference/golden/golang/" + name,
                   std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The columns of a tab-separated row.
inline std::vector<std::string> SplitTabs(const std::string& row) {
  std::vector<std::string> cols;
  std::stringstream in(row);
  for (std::string col; std::getline(in, col, '\t');) cols.push_back(col);
  return cols;
}

}  // namespace zarn::golang::testing
