/*
 * Generates, reads and writes private keys and builds X.509 certificates on top of OpenSSL 3.
 * Generation and PEM parsing both end with one PrivateKey that owns an EVP_PKEY, and the PEM label
 * ties the two directions together: ToPEM writes the label that ParsePEM later uses to pick a
 * decoder. Certificates are built in a set order. Names, validity and public key go in first
 * because the extensions draw on them, and the signature goes last because it covers the rest.
 */
#include "platform/tmpl/funcs/pki.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/dsa.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "platform/golang/base64.h"

namespace zarn::tmpl::funcs {
namespace {

// Borrows the handle; k keeps ownership, so the result must not be freed or outlive k.
EVP_PKEY* Key(const PrivateKey& k) { return static_cast<EVP_PKEY*>(k.raw()); }

// encoding/pem's body decoding: spaces and tabs dropped, then standard base64 (which skips line
// ends itself); false on bad input.
bool DecodePEMBody(std::string_view s, std::string* out) {
  std::string clean;
  for (char c : s) {
    if (c != ' ' && c != '\t') clean.push_back(c);
  }
  Result<std::string> bytes = golang::Base64Decode(clean);
  if (!bytes) return false;
  *out = std::move(*bytes);
  return true;
}

// The structure name picks the DER layout: "type-specific" gives the algorithm's own form (PKCS#1
// for RSA, SEC1 for EC), "PrivateKeyInfo" gives PKCS#8.
Result<std::string> EncodeDER(EVP_PKEY* pkey, const char* structure) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_KEYPAIR, "DER", structure, nullptr);
  // A context can exist with no encoder for this key and structure, so the count is checked too.
  // Freeing a null context does nothing.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx) == 0) {
    OSSL_ENCODER_CTX_free(ctx);
    return std::unexpected(PlainError("cannot encode private key"));
  }
  // A null data pointer makes OpenSSL allocate the buffer, which is why it is copied into a string
  // and released with OPENSSL_free.
  unsigned char* data = nullptr;
  size_t len = 0;
  bool ok = OSSL_ENCODER_to_data(ctx, &data, &len) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) return std::unexpected(PlainError("cannot encode private key"));
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

// Returns a key the caller owns, or null. A named type restricts the decoder to that algorithm; a
// null type accepts whichever one the DER names.
EVP_PKEY* DecodeDER(std::string_view der, const char* structure, const char* type) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, type,
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!ctx) return nullptr;
  // The decoder moves this pointer and lowers the length as it reads, so it works on local copies.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  if (OSSL_DECODER_from_data(ctx, &p, &len) != 1) {
    EVP_PKEY_free(pkey);
    pkey = nullptr;
  }
  OSSL_DECODER_CTX_free(ctx);
  return pkey;
}

// Turns a null key into an error and otherwise passes ownership to a PrivateKey. The word in what
// ends up in the message, as in "cannot generate rsa key".
Result<PrivateKey> Wrap(EVP_PKEY* k, const char* what) {
  if (!k) return std::unexpected(PlainError(std::string("cannot generate ") + what + " key"));
  return PrivateKey::Adopt(k);
}

}  // namespace

PrivateKey::PrivateKey() = default;
PrivateKey::~PrivateKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }
// The source is set to null so that just one object frees the key.
PrivateKey::PrivateKey(PrivateKey&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
PrivateKey& PrivateKey::operator=(PrivateKey&& o) noexcept {
  // Without this test a self-move would free the key and then keep the dangling pointer.
  if (this != &o) {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
    key_ = o.key_;
    o.key_ = nullptr;
  }
  return *this;
}

// EVP_PKEY_Q_keygen is variadic and reads a size_t for RSA, so the cast is needed: an int passed
// there would have the wrong type.
Result<PrivateKey> PrivateKey::GenerateRSA(int bits) {
  return Wrap(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)), "rsa");
}

Result<PrivateKey> PrivateKey::GenerateECP256() {
  return Wrap(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "ecdsa");
}

Result<PrivateKey> PrivateKey::GenerateEd25519() {
  return Wrap(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), "ed25519");
}

// DSA takes two stages: domain parameters first, then a key made from them.
Result<PrivateKey> PrivateKey::GenerateDSA() {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY* params = nullptr;
  EVP_PKEY* key = nullptr;
  // Asks for a 2048-bit p and a 256-bit q. A failed step leaves key null, so one check after the
  // cleanup covers the whole chain.
  if (pctx && EVP_PKEY_paramgen_init(pctx) == 1 &&
      EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 2048) == 1 &&
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 256) == 1 &&
      EVP_PKEY_paramgen(pctx, &params) == 1) {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
    if (kctx && EVP_PKEY_keygen_init(kctx) == 1) EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
  }
  EVP_PKEY_free(params);
  EVP_PKEY_CTX_free(pctx);
  if (!key)
    return std::unexpected(PlainError("failed to generate dsa params: dsa: key generation failed"));
  return Wrap(key, "dsa");
}

// Maps OpenSSL's base id to the types handled here. Other algorithms, X25519 for example, become
// kOther, which CreateCertificate refuses as a signer.
PrivateKey::Type PrivateKey::type() const {
  switch (EVP_PKEY_get_base_id(static_cast<EVP_PKEY*>(key_))) {
    case EVP_PKEY_RSA:
      return Type::kRSA;
    case EVP_PKEY_EC:
      return Type::kEC;
    case EVP_PKEY_DSA:
      return Type::kDSA;
    case EVP_PKEY_ED25519:
      return Type::kEd25519;
    default:
      return Type::kOther;
  }
}

Result<std::string> PrivateKey::ToPEM() const {
  EVP_PKEY* k = static_cast<EVP_PKEY*>(key_);
  switch (type()) {
    // Label and DER layout must stay paired, since ParsePEM chooses the decoder by the label
    // alone.
    case Type::kRSA: {
      ZARN_ASSIGN_OR_RETURN(std::string der, EncodeDER(k, "type-specific"));
      return EncodePEM("RSA PRIVATE KEY", der);
    }
    case Type::kEC: {
      ZARN_ASSIGN_OR_RETURN(std::string der, EncodeDER(k, "type-specific"));
      return EncodePEM("EC PRIVATE KEY", der);
    }
    case Type::kDSA: {
      ZARN_ASSIGN_OR_RETURN(std::string der, EncodeDER(k, "type-specific"));
      return EncodePEM("DSA PRIVATE KEY", der);
    }
    // Ed25519 and kOther keys are written as PKCS#8, where the algorithm is named inside the DER
    // and not in the label.
    default: {
      ZARN_ASSIGN_OR_RETURN(std::string der, EncodeDER(k, "PrivateKeyInfo"));
      return EncodePEM("PRIVATE KEY", der);
    }
  }
}

// Works on the first block that DecodePEM can decode; later blocks are not tried, even if that one
// turns out not to be a key.
Result<PrivateKey> PrivateKey::ParsePEM(std::string_view pem) {
  PEMBlock block;
  if (!DecodePEM(pem, &block)) return std::unexpected(PlainError("no PEM data in input"));
  auto adopt = [](EVP_PKEY* k) { return PrivateKey::Adopt(k); };
  // The bare label means PKCS#8. The algorithm is unknown until the DER is read, so no type is
  // passed and the result is checked afterwards.
  if (block.type == "PRIVATE KEY") {
    EVP_PKEY* k = DecodeDER(block.bytes, "PrivateKeyInfo", nullptr);
    if (!k) {
      return std::unexpected(
          PlainError("decoding PEM as PKCS#8: x509: failed to parse private key"));
    }
    // Adopting before the type check lets the destructor free a key that is then rejected.
    PrivateKey out = adopt(k);
    if (out.type() != Type::kRSA && out.type() != Type::kEC && out.type() != Type::kEd25519) {
      return std::unexpected(PlainError(
          "decoding PEM as PKCS#8: x509: PKCS#8 wrapping contained private key with unknown "
          "algorithm"));
    }
    return out;
  }
  // The leading space in the suffix separates labels such as "RSA PRIVATE KEY" from the bare one
  // handled above. A leading "EC PARAMETERS" block is refused here.
  if (!block.type.ends_with(" PRIVATE KEY")) {
    return std::unexpected(PlainError("no private key data in PEM block of type " + block.type));
  }
  // The suffix " PRIVATE KEY" has 12 characters, so "RSA PRIVATE KEY" (15) leaves "RSA".
  // "ENCRYPTED PRIVATE KEY" leaves "ENCRYPTED" and falls through to the last error.
  std::string kind = block.type.substr(0, block.type.size() - 12);
  if (kind == "RSA") {
    EVP_PKEY* k = DecodeDER(block.bytes, "type-specific", "RSA");
    if (!k) {
      return std::unexpected(
          PlainError("parsing RSA private key from PEM: x509: failed to parse private key"));
    }
    return adopt(k);
  }
  if (kind == "EC") {
    EVP_PKEY* k = DecodeDER(block.bytes, "type-specific", "EC");
    if (!k) {
      return std::unexpected(
          PlainError("parsing EC private key from PEM: x509: failed to parse EC private key"));
    }
    return adopt(k);
  }
  if (kind == "DSA") {
    EVP_PKEY* k = DecodeDER(block.bytes, "type-specific", "DSA");
    if (!k) {
      return std::unexpected(PlainError("parsing DSA private key from PEM: asn1: structure error"));
    }
    return adopt(k);
  }
  return std::unexpected(PlainError("invalid private key type " + block.type));
}

// Tries one BEGIN marker after another until a block decodes. A failed candidate moves the search
// on by one character, not past the whole block, so a good block nested after a broken BEGIN is
// still found. out is written on success alone.
bool DecodePEM(std::string_view text, PEMBlock* out) {
  size_t pos = 0;
  while (true) {
    size_t begin = text.find("-----BEGIN ", pos);
    if (begin == std::string_view::npos) return false;
    // The BEGIN line must start a line.
    if (begin != 0 && text[begin - 1] != '\n') {
      pos = begin + 1;
      continue;
    }
    // The marker "-----BEGIN " is 11 characters long.
    size_t type_start = begin + 11;
    size_t type_end = text.find("-----", type_start);
    // With no closing dashes after this point, a later BEGIN could not be complete either, so the
    // search ends.
    if (type_end == std::string_view::npos) return false;
    std::string type(text.substr(type_start, type_end - type_start));
    size_t body = type_end + 5;
    // The END line has to repeat the same type; a block closed under another label does not match.
    std::string end_marker = "-----END " + type + "-----";
    size_t end = text.find(end_marker, body);
    // A newline in the type means the dashes found belong to a later line, so this BEGIN line was
    // never closed.
    if (end == std::string_view::npos || type.find('\n') != std::string::npos) {
      pos = begin + 1;
      continue;
    }
    std::string_view b64 = text.substr(body, end - body);
    // Headers ("Key: value" lines before a blank line) are skipped.
    if (b64.find(':') != std::string_view::npos) {
      size_t blank = b64.find("\n\n");
      if (blank != std::string_view::npos) b64 = b64.substr(blank + 2);
    }
    std::string bytes;
    if (!DecodePEMBody(b64, &bytes)) {
      pos = begin + 1;
      continue;
    }
    out->type = std::move(type);
    out->bytes = std::move(bytes);
    return true;
  }
}

std::string EncodePEM(std::string_view type, std::string_view der) {
  std::string b64 = golang::Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // Cuts the base64 into lines of 64 characters, and append clips the last one. 100 bytes of DER
  // give 136 characters: lines of 64, 64 and 8.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

// Accepts IPv4 or IPv6 text; 16 bytes hold either. AddSANs parses with the same calls in the same
// order, so a string accepted here gets a real length there.
bool ValidIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Tests the structure alone: the parsed certificate is freed at once, and its dates and signature
// are not looked at.
Result<void> CheckCertificateDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return std::unexpected(PlainError("x509: malformed certificate"));
  X509_free(x);
  return {};
}

namespace {

// The value uses OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. X509_add_ext stores a copy, so ext is freed in both outcomes; -1 appends it at the end.
bool AddExt(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool AddSANs(X509* x, const CertRequest& req) {
  // Without names there is no extension to add, and that counts as success.
  if (req.ips.empty() && req.dns.empty()) return true;
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  for (const auto& d : req.dns) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, d.data(), static_cast<int>(d.size()));
    // The set0 call gives s to g, and the push gives g to gens, so the single GENERAL_NAMES_free
    // below releases them all.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(gens, g);
  }
  for (const auto& ip : req.ips) {
    unsigned char buf[16];
    int len = 0;
    if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
      len = 4;
    } else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
      // IPv4-mapped addresses are written in their 4-byte form.
      static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(buf, kMapped, 12) == 0) {
        std::memmove(buf, buf + 12, 4);
        len = 4;
      } else {
        len = 16;
      }
    }
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, buf, len);
    GENERAL_NAME_set0_value(g, GEN_IPADD, s);
    sk_GENERAL_NAME_push(gens, g);
  }
  // X.509 wants this extension critical when the subject is empty, so the flag is 1 without a
  // common name and 0 with one.
  bool ok = X509_add1_ext_i2d(x, NID_subject_alt_name, gens, req.cn.empty() ? 1 : 0, 0) == 1;
  GENERAL_NAMES_free(gens);
  return ok;
}

}  // namespace

Result<std::string> CreateCertificate(const CertRequest& req, const PrivateKey& subject_key,
                                      const std::string& parent_pem, const PrivateKey& signer_key) {
  // The signer is checked before the subject key, so a self-signed request with a DSA key reports
  // the signer error.
  auto signer_type = signer_key.type();
  if (signer_type != PrivateKey::Type::kRSA && signer_type != PrivateKey::Type::kEC &&
      signer_type != PrivateKey::Type::kEd25519) {
    return std::unexpected(
        PlainError("x509: certificate private key does not implement crypto.Signer"));
  }
  if (subject_key.type() == PrivateKey::Type::kDSA) {
    return std::unexpected(PlainError("x509: unsupported public key type: *dsa.PublicKey"));
  }
  X509* parent = nullptr;
  // An empty parent_pem leaves parent null, which the code below reads as self-signed. If no PEM
  // block is found, block.bytes stays empty and d2i_X509 fails on it, giving the same error as bad
  // DER.
  if (!parent_pem.empty()) {
    PEMBlock block;
    DecodePEM(parent_pem, &block);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(block.bytes.data());
    parent = d2i_X509(nullptr, &p, static_cast<long>(block.bytes.size()));
    if (!parent) return std::unexpected(PlainError("x509: malformed certificate"));
  }
  X509* x = X509_new();
  // Must run on each return path from here on. X509_free accepts null, so a missing parent needs
  // no test.
  auto cleanup = [&] {
    X509_free(x);
    X509_free(parent);
  };
  // The version field counts from zero: 2 means v3, the version that allows extensions.
  X509_set_version(x, 2);
  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  serial_bytes[0] &= 0x7F;  // below 2^127, as rand.Int(2^128) mostly is; always positive
  BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  X509_set_serialNumber(x, serial);
  ASN1_INTEGER_free(serial);
  BN_free(bn);

  X509_NAME* name = X509_NAME_new();
  if (!req.cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(req.cn.c_str()), -1, -1, 0);
  }
  X509_set_subject_name(x, name);
  // Both setters copy the name, so it can be freed once the comparison below is done.
  X509_set_issuer_name(x, parent ? X509_get_subject_name(parent) : name);
  // Records whether issuer and subject names are equal, which decides about the authority key
  // identifier further down.
  bool same_issuer = !parent || X509_NAME_cmp(X509_get_subject_name(parent), name) == 0;
  X509_NAME_free(name);

  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_time_adj_ex(X509_getm_notAfter(x), static_cast<int>(req.days_valid), 0, nullptr);
  X509_set_pubkey(x, Key(subject_key));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer is x itself when there is no parent. The "hash" identifier is computed from the
  // public key of x and "keyid" is read from the issuer, so the key must be set before the
  // extensions.
  X509V3_set_ctx(&ctx, parent ? parent : x, x, nullptr, nullptr, 0);
  bool ok =
      AddExt(x, &ctx, NID_key_usage,
             req.is_ca ? "critical,digitalSignature,keyEncipherment,keyCertSign"
                       : "critical,digitalSignature,keyEncipherment") &&
      AddExt(x, &ctx, NID_ext_key_usage, "serverAuth,clientAuth") &&
      AddExt(x, &ctx, NID_basic_constraints, req.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (ok && req.is_ca) ok = AddExt(x, &ctx, NID_subject_key_identifier, "hash");
  // Left out for equal names, and for a parent with no subject key identifier, because
  // "keyid:always" fails when there is nothing to copy.
  if (ok && parent && !same_issuer &&
      X509_get_ext_by_NID(parent, NID_subject_key_identifier, -1) >= 0) {
    ok = AddExt(x, &ctx, NID_authority_key_identifier, "keyid:always");
  }
  if (ok) ok = AddSANs(x, req);
  if (!ok) {
    cleanup();
    return std::unexpected(PlainError("x509: cannot build certificate extensions"));
  }
  // Ed25519 does its own hashing, and OpenSSL refuses a separate digest for it; RSA and EC sign a
  // SHA-256 digest.
  const EVP_MD* md = signer_type == PrivateKey::Type::kEd25519 ? nullptr : EVP_sha256();
  if (X509_sign(x, Key(signer_key), md) <= 0) {
    cleanup();
    return std::unexpected(PlainError("x509: signing the certificate failed"));
  }
  // A null pointer makes i2d_X509 allocate the output, which is then released with OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  std::string out = EncodePEM(
      "CERTIFICATE", std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  cleanup();
  return out;
}

}  // namespace zarn::tmpl::funcs
