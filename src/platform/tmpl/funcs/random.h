#pragma once

// Randomness for the template functions: the operating system's generator through OpenSSL.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarn::tmpl::funcs {

// n random bytes.
std::string RandomBytes(size_t n);
// A uniform random integer in [0, n); n must be positive.
uint64_t RandomBelow(uint64_t n);

}  // namespace zarn::tmpl::funcs
