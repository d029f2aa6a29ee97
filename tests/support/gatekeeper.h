#pragma once

// The gatekeeper test server (tests/support/gatekeeper.py, Debian's python3 with python3-jwt and
// python3-cryptography) on a free port of 127.0.0.1, with its files under a test's TempDir.
// It hands out nonces, checks the key request (form fields, the JWT's PS512 signature with the
// key of the sent certificate, jti, iss, exp) and answers the configured RepoKey JSON, else 401
// with the reason. Stopped by its process id when the object goes.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fixture.h"
#include "support/process.h"

namespace zarn::testing {

class Gatekeeper {
 public:
  explicit Gatekeeper(const TempDir& dir) : dir_(dir) {}

  // Empty on success, else why the server did not start. `config` holds "answer" (the JSON
  // object of a successful key request), optionally "nonce_status", and "answers_raw": a list of
  // texts, the N-th of which answers a key request whose URL query holds answer=N.
  std::string Start(nlohmann::json config);

  // http://127.0.0.1:<port><path>
  std::string Url(const std::string& path = "") const;

  // The requests served so far, one JSON object each (method, path, status, reason, and for a
  // granted key request: claims, fields, accept).
  std::vector<nlohmann::json> Requests() const;

 private:
  const TempDir& dir_;
  int port_ = 0;
  ChildProcess child_;
};

}  // namespace zarn::testing
