#include "platform/tmpl/funcs/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <random>

namespace zarn::tmpl::funcs {

std::string RandomBytes(size_t n) {
  // The kernel's generator, as Go's crypto/rand reads it: OpenSSL's would first load its
  // configuration and providers, which costs a small render a good part of its time.
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(out.data() + done, n - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // Kernels without getrandom: the standard library's device reads /dev/urandom.
      std::random_device dev;
      for (; done < n; ++done) out[done] = static_cast<char>(dev());
    }
  }
  return out;
}

uint64_t RandomBelow(uint64_t n) {
  // Rejection sampling removes the bias of a plain modulo.
  const uint64_t limit =
      std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % n;
  while (true) {
    uint64_t v;
    std::string b = RandomBytes(sizeof v);
    std::memcpy(&v, b.data(), sizeof v);
    if (v < limit) return v % n;
  }
}

}  // namespace zarn::tmpl::funcs
