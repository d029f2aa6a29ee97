#pragma once

// An RSA (or other) key held by OpenSSL: the public key of a certificate, or a private key read
// from PEM. Movable, not copyable; owns its EVP_PKEY.

#include <memory>
#include <string_view>

#include "base/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace zarn::pki {

class Key {
 public:
  Key() = default;
  // Takes ownership of `pkey`.
  explicit Key(EVP_PKEY* pkey);

  // A PEM private key, PKCS #1 ("RSA PRIVATE KEY") or PKCS #8 ("PRIVATE KEY"), not encrypted.
  // Errors: no key block, or a key that is not RSA.
  [[nodiscard]] static Result<Key> ParseRsaPrivateKeyPem(std::string_view pem);

  EVP_PKEY* get() const { return pkey_.get(); }
  explicit operator bool() const { return pkey_ != nullptr; }
  bool IsRsa() const;
  // The size of the modulus in bytes (the length of every signature the key makes).
  int SizeBytes() const;
  // The public half as PEM ("PUBLIC KEY"), e.g. to compare two keys.
  std::string PublicPem() const;

 private:
  struct Free {
    void operator()(EVP_PKEY* p) const;
  };
  std::unique_ptr<EVP_PKEY, Free> pkey_;
};

}  // namespace zarn::pki
