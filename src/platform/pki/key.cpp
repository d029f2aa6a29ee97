/*
 * Wraps an OpenSSL key and reads RSA private keys from PEM. The PEM block's type picks the
 * decoder, and the RSA test comes afterwards on the decoded key. An empty Key is a valid state,
 * and the queries answer it with false, 0 or "".
 */
#include "platform/pki/key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

#include "platform/pki/pem.h"

namespace zarn::pki {

void Key::Free::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

Key::Key(EVP_PKEY* pkey) : pkey_(pkey) {}

Result<Key> Key::ParseRsaPrivateKeyPem(std::string_view pem) {
  auto block = DecodeFirstPem(pem);
  if (!block) return std::unexpected(PlainError("key must be a PEM encoded PKCS1 or PKCS8 key"));
  const auto* der = reinterpret_cast<const unsigned char*>(block->bytes.data());
  long len = static_cast<long>(block->bytes.size());
  // Stays null for any other block type, which then shares the error of a failed decode.
  EVP_PKEY* pkey = nullptr;
  if (block->type == "RSA PRIVATE KEY") {
    pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &der, len);
  } else if (block->type == "PRIVATE KEY") {
    // PKCS #8 names its own algorithm, so an elliptic curve key decodes here and is refused only
    // by IsRsa.
    pkey = d2i_AutoPrivateKey(nullptr, &der, len);
  }
  // The messages here are fixed texts, so the queued reasons are dropped lest a later OpenSslError
  // report them.
  ERR_clear_error();
  if (pkey == nullptr) {
    return std::unexpected(PlainError("key must be a PEM encoded PKCS1 or PKCS8 key"));
  }
  Key key(pkey);
  if (!key.IsRsa()) return std::unexpected(PlainError("key is not a valid RSA private key"));
  return key;
}

bool Key::IsRsa() const { return pkey_ && EVP_PKEY_get_base_id(pkey_.get()) == EVP_PKEY_RSA; }

int Key::SizeBytes() const { return pkey_ ? EVP_PKEY_get_size(pkey_.get()) : 0; }

std::string Key::PublicPem() const {
  if (!pkey_) return "";
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), pkey_.get()) != 1) return "";
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, len);
}

}  // namespace zarn::pki
