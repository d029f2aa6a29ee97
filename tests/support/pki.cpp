/*
 * Builds X.509 test certificates and returns them as PEM text, so callers hold plain strings and
 * no OpenSSL objects. MakeTestCert parses its issuer back from PEM, fills in names, dates and
 * extensions, signs, and writes out the certificate and key. SharedTestPki chains such calls,
 * passing each issuer's finished result to the certificates below it.
 */
#include "support/pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace zarn::testing {
namespace {

std::string BioText(BIO* bio) {
  // The bytes belong to the BIO, so they are copied into the string before the caller frees it.
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, len);
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  // The context names the subject and issuer certificates, from which values such as "hash" and
  // "keyid" are computed. An unparsable value throws.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCert MakeTestCert(const CertSpec& spec, const TestCert* issuer) {
  EVP_PKEY* key = EVP_RSA_gen(spec.key_bits);
  X509* cert = X509_new();
  // X.509 versions count from zero: 2 means v3, the version that allows extensions.
  X509_set_version(cert, 2);
  // Certificates of one issuer need distinct serial numbers; the atomic counter keeps them
  // distinct across threads of this process.
  static std::atomic<long> serial{1000};
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), long{spec.not_before_days} * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), long{spec.not_after_days} * 86400);
  // Must come before the "hash" extension below, which is a digest of this public key.
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("zarn tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own issuer, so these pointers alias cert and key; they are
  // freed separately at the end only when they were parsed from an issuer.
  X509* issuer_cert = issuer ? ReadPemCert(issuer->cert_pem) : cert;
  EVP_PKEY* issuer_key = issuer ? ReadPemKey(issuer->key_pem) : key;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  AddExt(cert, issuer_cert, NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "CA:FALSE");
  AddExt(cert, issuer_cert, NID_key_usage,
         spec.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  AddExt(cert, issuer_cert, NID_subject_key_identifier, "hash");
  // "keyid" copies the issuer's subject key identifier, which is there because the line above adds
  // one to every certificate made here.
  if (issuer != nullptr) AddExt(cert, issuer_cert, NID_authority_key_identifier, "keyid");
  if (!spec.extended_key_usage.empty()) {
    std::string list;
    // Joins the names with commas: {"serverAuth", "codeSigning"} becomes "serverAuth,codeSigning".
    for (const std::string& u : spec.extended_key_usage) list += (list.empty() ? "" : ",") + u;
    AddExt(cert, issuer_cert, NID_ext_key_usage, list);
  }
  // The signature covers all the fields and extensions, so a change made after this line would
  // invalidate it.
  X509_sign(cert, issuer_key, EVP_sha256());

  TestCert out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  out.cert_pem = BioText(bio);
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = BioText(bio);
  BIO_free(bio);
  if (issuer != nullptr) {
    X509_free(issuer_cert);
    EVP_PKEY_free(issuer_key);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

const TestPkiSet& SharedTestPki() {
  // A static local is initialised once even when threads race for it. The order inside matters, as
  // an issuer must be filled in before it is passed on.
  static const TestPkiSet set = [] {
    TestPkiSet s;
    s.root = MakeTestCert({.common_name = "zarn test root", .ca = true, .not_after_days = 3650});
    s.intermediate = MakeTestCert({.common_name = "zarn test intermediate", .ca = true}, &s.root);
    // This signer and other_signer ask for 2048 bits; the others take the 1024-bit default.
    s.signer = MakeTestCert({.common_name = "package signer", .key_bits = 2048}, &s.intermediate);
    s.server_signer = MakeTestCert(
        {.common_name = "server signer", .extended_key_usage = {"serverAuth"}}, &s.intermediate);
    s.code_signer = MakeTestCert(
        {.common_name = "code signer", .extended_key_usage = {"codeSigning"}}, &s.intermediate);
    // The validity runs from 30 days ago to 24 hours ago, so only the dates are wrong: the chain
    // is the same as for signer.
    s.expired_signer = MakeTestCert(
        {.common_name = "expired signer", .not_before_days = -30, .not_after_days = -1},
        &s.intermediate);
    s.root_signed_signer = MakeTestCert({.common_name = "root signed signer"}, &s.root);
    s.other_root = MakeTestCert({.common_name = "other root", .ca = true});
    s.other_signer = MakeTestCert({.common_name = "other signer", .key_bits = 2048}, &s.other_root);
    return s;
  }();
  return set;
}

EVP_PKEY* ReadPemKey(const std::string& pem) {
  // The BIO reads pem in place, while the parsed key does not depend on it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return k;
}

X509* ReadPemCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x;
}

}  // namespace zarn::testing
