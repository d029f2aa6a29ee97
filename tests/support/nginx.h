#pragma once

// nginx on loopback for tests that need a chart repository: a private configuration, prefix and
// temporary folders under a test's TempDir, serving <dir>/www with basic auth (user "ann",
// password "secret") on a free port of 127.0.0.1. Also served: /broken/ answers 500, /loop/
// redirects to itself, /slow/ sends 1000 bytes and then 20 bytes a second. Stopped by its process
// id when the object goes.

#include <sys/types.h>

#include <string>

#include "support/fixture.h"

namespace zarn::testing {

class Nginx {
 public:
  explicit Nginx(const TempDir& dir);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Empty on success, else why nginx did not start.
  std::string Start();

  // http://127.0.0.1:<port><path>
  std::string Url(const std::string& path) const;

 private:
  const TempDir& dir_;
  int port_;
  pid_t pid_ = 0;
};

}  // namespace zarn::testing
