/*
 * Joins a relative path to a folder taken from an environment variable, and reads whole files in
 * binary mode. Failures are recorded with ADD_FAILURE, which does not stop the test, so the caller
 * goes on with a fallback value.
 */
#include "support/source.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace zarn::testing {
namespace {

std::string Below(const char* var, std::string_view rel) {
  const char* dir = std::getenv(var);
  if (dir == nullptr || *dir == '\0') {
    ADD_FAILURE() << var << " is not set (the shared test main sets it)";
    return std::string(rel);
  }
  std::string out(dir);
  // An empty rel gives the folder itself, without a trailing slash.
  if (!rel.empty()) out += "/" + std::string(rel);
  return out;
}

}  // namespace

std::string SourcePath(std::string_view rel) { return Below("ZARN_SOURCE_DIR", rel); }

std::string BinaryPath(std::string_view rel) { return Below("ZARN_BINARY_DIR", rel); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReadSourceFile(std::string_view rel) { return ReadFile(SourcePath(rel)); }

}  // namespace zarn::testing
