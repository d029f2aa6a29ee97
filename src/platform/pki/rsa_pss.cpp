/*
 * Provides SHA-512 hashing, whole or in pieces, and RSA-PSS signatures over finished digests.
 * Signing and verifying share PssContext, so that padding, hash and mask function agree on both
 * sides. The caller hashes first, with Sha512Of for instance, and passes the digest, not the
 * message.
 */
#include "platform/pki/rsa_pss.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "platform/pki/openssl_error.h"

namespace zarn::pki {

void Sha512::Free::operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }

Sha512::Sha512() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha512(), nullptr); }

void Sha512::Update(std::string_view bytes) {
  EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

// Ends the hash: the object is not set up again afterwards, so call this once, after the last
// Update.
std::string Sha512::Final() {
  std::string out(kSha512Size, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(out.data()), &len);
  out.resize(len);
  return out;
}

std::string Sha512Of(std::string_view bytes) {
  Sha512 h;
  h.Update(bytes);
  return h.Final();
}

// Hashes from the file's current position to its end in 64 KiB pieces, and neither rewinds nor
// closes it. After a read error the digest covers only the bytes read so far, so check `read_ok`
// before using it.
std::string Sha512OfFile(std::FILE* file, bool* read_ok) {
  Sha512 h;
  std::string buf(1 << 16, '\0');
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), file)) > 0) h.Update({buf.data(), n});
  if (read_ok != nullptr) *read_ok = std::ferror(file) == 0;
  return h.Final();
}

namespace {

using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)>;

Result<PkeyCtxPtr> PssContext(const Key& key, bool sign) {
  if (!key.IsRsa()) return std::unexpected(PlainError("crypto/rsa: not an RSA key"));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
  // The order matters: the operation must be initialized before its parameters can be set. The
  // first failing step ends the chain.
  if (!ctx || (sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha512()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha512()) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(),
                                       sign ? RSA_PSS_SALTLEN_MAX : RSA_PSS_SALTLEN_AUTO) != 1) {
    return std::unexpected(OpenSslError("crypto/rsa: cannot set up RSA-PSS"));
  }
  return ctx;
}

}  // namespace

Result<void> VerifyPssSha512(const Key& public_key, std::string_view digest,
                             std::string_view signature) {
  ZARN_ASSIGN_OR_RETURN(PkeyCtxPtr ctx, PssContext(public_key, false));
  int rc = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                           signature.size(), reinterpret_cast<const unsigned char*>(digest.data()),
                           digest.size());
  ERR_clear_error();
  // A mismatch gives 0 and other failures may give a negative value, so only exactly 1 counts as
  // valid.
  if (rc != 1) return std::unexpected(PlainError("crypto/rsa: verification error"));
  return {};
}

Result<std::string> SignPssSha512(const Key& private_key, std::string_view digest) {
  ZARN_ASSIGN_OR_RETURN(PkeyCtxPtr ctx, PssContext(private_key, true));
  const auto* d = reinterpret_cast<const unsigned char*>(digest.data());
  size_t len = 0;
  // With a null buffer this call only asks for the largest signature size; the second call signs.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, d, digest.size()) != 1) {
    return std::unexpected(OpenSslError("crypto/rsa: signing failed"));
  }
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, d,
                    digest.size()) != 1) {
    return std::unexpected(OpenSslError("crypto/rsa: signing failed"));
  }
  // The second call sets `len` to the bytes actually written.
  sig.resize(len);
  return sig;
}

}  // namespace zarn::pki
