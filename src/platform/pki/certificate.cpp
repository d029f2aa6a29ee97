/*
 * Decodes X.509 certificates and checks that a leaf chains up to a given set of roots. ParseDer is
 * the gate: it rejects broken extensions and trailing bytes before a Certificate is handed out,
 * and CertPool::AddPem passes each PEM block through it. VerifyChain lends the pools' certificates
 * to OpenSSL for one call, then applies its own usage rule to the chain OpenSSL built.
 */
#include "platform/pki/certificate.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/pki/openssl_error.h"
#include "platform/pki/pem.h"

namespace zarn::pki {

void Certificate::Free::operator()(X509* p) const { X509_free(p); }

Result<Certificate> Certificate::ParseDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return std::unexpected(OpenSslError("x509: malformed certificate"));
  Certificate c;
  // Ownership is taken before the remaining checks, so their early returns free the certificate.
  c.x509_.reset(x);
  // Caches the decoded extensions (and reports a broken one now rather than during
  // verification).
  X509_check_purpose(x, -1, 0);
  if ((X509_get_extension_flags(x) & EXFLAG_INVALID) != 0) {
    ERR_clear_error();
    return std::unexpected(PlainError("x509: malformed certificate extension"));
  }
  // d2i_X509 moves `p` past the bytes it consumed, so anything short of the end of the input means
  // extra data after the certificate.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return std::unexpected(PlainError("x509: trailing data"));
  }
  return c;
}

std::string Certificate::SubjectCommonName() const {
  X509_NAME* name = X509_get_subject_name(x509_.get());
  std::string cn;
  // Starting at -1 searches from the first entry, and each hit becomes the start of the next
  // search. A later name overwrites an earlier one; one that cannot be converted to UTF-8 leaves
  // the previous value.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, s);
    if (len >= 0) cn.assign(reinterpret_cast<char*>(utf8), len);
    OPENSSL_free(utf8);
  }
  return cn;
}

Result<Key> Certificate::PublicKey() const {
  // X509_get_pubkey hands out a reference of its own, which the Key releases, so the Key may
  // outlive this certificate.
  EVP_PKEY* k = X509_get_pubkey(x509_.get());
  if (k == nullptr) return std::unexpected(OpenSslError("x509: cannot read the public key"));
  return Key(k);
}

size_t CertPool::AddPem(std::string_view pem) {
  size_t added = 0;
  for (PemBlock& block : DecodeAllPem(pem)) {
    if (block.type != "CERTIFICATE") continue;
    auto cert = Certificate::ParseDer(block.bytes);
    if (!cert) continue;
    certs_.push_back(std::move(*cert));
    ++added;
  }
  return added;
}

namespace {

// The free function is a template argument, so the deleter has no state and needs no value when a
// pointer is constructed.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using CtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

void FreeCertStack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
// Frees only the stack, for certificates it merely borrows; FreeCertStack also releases a
// reference on each element.
void FreeCertStackShallow(STACK_OF(X509) * s) { sk_X509_free(s); }
using ChainPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCertStack>>;
using StackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCertStackShallow>>;

// A certificate without the extension is unrestricted. One that lists only client authentication
// is refused, even when it is an intermediate.
bool UsageAllowed(X509* x) {
  if ((X509_get_extension_flags(x) & EXFLAG_XKUSAGE) == 0) return true;
  return (X509_get_extended_key_usage(x) & (XKU_SSL_SERVER | XKU_ANYEKU)) != 0;
}

}  // namespace

Result<void> VerifyChain(const Certificate& leaf, const CertPool& intermediates,
                         const CertPool& roots) {
  StorePtr store(X509_STORE_new());
  StackPtr untrusted(sk_X509_new_null());
  // Declared last and so destroyed first, while the store and the untrusted stack it points to
  // still exist.
  CtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) return std::unexpected(OpenSslError("x509: out of memory"));
  for (const Certificate& c : roots.certs()) X509_STORE_add_cert(store.get(), c.get());
  // The push takes no reference, which is why this stack has the shallow deleter. Adding to the
  // store does take one.
  for (const Certificate& c : intermediates.certs()) sk_X509_push(untrusted.get(), c.get());
  ERR_clear_error();
  // Any pool certificate anchors a chain, self-signed or not; the leaf's own validity and
  // signature are checked as for every other link.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1) {
    return std::unexpected(OpenSslError("x509: cannot start verification"));
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    // The reason for a failed verification is kept in the context, not in the error queue, so
    // OpenSslError would not find it.
    int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return std::unexpected(Errorf("x509: {}", X509_verify_cert_error_string(code)));
  }
  ChainPtr chain(X509_STORE_CTX_get1_chain(ctx.get()));
  for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
    if (!UsageAllowed(sk_X509_value(chain.get(), i))) {
      return std::unexpected(PlainError("x509: certificate specifies an incompatible key usage"));
    }
  }
  return {};
}

}  // namespace zarn::pki
