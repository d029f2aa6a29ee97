#pragma once

// Go's os package, the part the tools and the command runner answer with: reading a whole file
// and the texts of system errors.

#include <string>

#include "base/error.h"

namespace zarn::golang {

// The text Go gives a system error number: the C library's, with a lower-case first letter
// ("no such file or directory").
std::string ErrnoText(int err);

// os.ReadFile: the whole file, or "open <path>: <text>" / "read <path>: <text>".
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

}  // namespace zarn::golang
