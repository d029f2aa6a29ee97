#pragma once

// SHA-512 and RSASSA-PSS with SHA-512 (message digest and MGF1).

#include <cstdio>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/pki/key.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace zarn::pki {

inline constexpr size_t kSha512Size = 64;

// An incremental SHA-512 digest.
class Sha512 {
 public:
  Sha512();
  void Update(std::string_view bytes);
  // The 64-byte digest; the object is spent afterwards.
  std::string Final();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* p) const;
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

std::string Sha512Of(std::string_view bytes);
// The digest of everything from the file's current position to its end. A read error ends the
// reading early (the digest then covers what was read); `read_ok`, when given, tells which.
std::string Sha512OfFile(std::FILE* file, bool* read_ok = nullptr);

// Verifies an RSASSA-PSS signature over a SHA-512 digest with the salt length read from the
// signature (any length is accepted). Errors: "crypto/rsa: verification error" for a signature
// that does not match; a key that is not RSA fails too.
[[nodiscard]] Result<void> VerifyPssSha512(const Key& public_key, std::string_view digest,
                                           std::string_view signature);

// Signs a SHA-512 digest with RSASSA-PSS and the largest salt the key allows (the key size in
// bytes minus 66 for a whole-byte modulus). The signature is SizeBytes() long.
[[nodiscard]] Result<std::string> SignPssSha512(const Key& private_key, std::string_view digest);

}  // namespace zarn::pki
