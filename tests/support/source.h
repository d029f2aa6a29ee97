#pragma once

// Where a test finds the project's files and programs: the source folder (golden files,
// fixtures, scripts) and the build folder (the programs under bin/). The shared test main sets
// ZARN_SOURCE_DIR and ZARN_BINARY_DIR from the build unless the environment already has them.

#include <string>
#include <string_view>

namespace zarn::testing {

// An absolute path below the source folder, e.g. SourcePath("tests/reference/golden/x.txt").
std::string SourcePath(std::string_view rel);

// An absolute path below the build folder, e.g. BinaryPath("bin/zarn-chart").
std::string BinaryPath(std::string_view rel);

// The whole content of a file. A file that cannot be read is a test failure (ADD_FAILURE with
// the path) and gives "".
std::string ReadFile(const std::string& path);

// ReadFile(SourcePath(rel)).
std::string ReadSourceFile(std::string_view rel);

}  // namespace zarn::testing
