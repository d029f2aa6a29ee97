/*
 * Reads a file into memory byte for byte and words system errors in lower case.
 */
#include "platform/golang/os.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zarn::golang {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Errorf("open {}: {}", path, ErrnoText(errno)));
  std::ostringstream text;
  // An empty file inserts nothing and sets failbit on text, not on in; str() ignores that, so the
  // result is an empty string.
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(Errorf("read {}: {}", path, ErrnoText(errno)));
  return std::move(text).str();
}

}  // namespace zarn::golang
