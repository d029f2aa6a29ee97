#include "platform/tmpl/funcs/random.h"

#include <openssl/rand.h>

#include <cstring>
#include <limits>
#include <random>

namespace zarn::tmpl::funcs {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    int chunk = static_cast<int>(std::min<size_t>(n - done, 1 << 20));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      // OpenSSL's generator does not fail once seeded; should it, read the kernel directly.
      std::random_device dev;
      for (int i = 0; i < chunk; ++i) out[done + i] = static_cast<char>(dev());
    }
    done += static_cast<size_t>(chunk);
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
