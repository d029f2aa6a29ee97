// Sprig functions whose results are random or depend on the clock: their results are checked
// for shape (length, alphabet, format, PEM and X.509 contents), not against goldens.

#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <string>

#include "platform/golang/strings.h"
#include "support/pki.h"
#include "unit/platform/tmpl/funcs/funcs_test_support.h"

namespace zarn::tmpl::funcs_test {
namespace {

Outcome Exec(const std::string& text, const Value& data = Value()) {
  return RunSprig("t", text, data);
}

std::string Out(const std::string& text, const Value& data = Value()) {
  Outcome o = Exec(text, data);
  EXPECT_EQ(o.err, "") << text;
  return o.out;
}

bool AllIn(const std::string& s, const std::string& alphabet) {
  return s.find_first_not_of(alphabet) == std::string::npos;
}

TEST(SprigRandomTest, RandomStringsHaveLengthAndAlphabet) {
  const std::string lower = "abcdefghijklmnopqrstuvwxyz";
  const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string digits = "0123456789";
  std::string ascii;
  for (char c = ' '; c <= '~'; ++c) ascii.push_back(c);
  struct Row {
    std::string fn, alphabet;
  } rows[] = {{"randAlphaNum", lower + upper + digits},
              {"randAlpha", lower + upper},
              {"randNumeric", digits},
              {"randAscii", ascii}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.fn);
    std::string a = Out("{{ " + r.fn + " 200 }}");
    std::string b = Out("{{ " + r.fn + " 200 }}");
    EXPECT_EQ(a.size(), 200u);
    EXPECT_TRUE(AllIn(a, r.alphabet)) << a;
    EXPECT_NE(a, b);
    // Every character of a small alphabet shows up in a long string.
    if (r.alphabet.size() <= 10) {
      std::string many = Out("{{ " + r.fn + " 2000 }}");
      EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), r.alphabet.size());
    }
    EXPECT_EQ(Out("{{ " + r.fn + " 0 }}"), "");
    EXPECT_EQ(Out("{{ " + r.fn + " -3 }}"), "");
  }
}

TEST(SprigRandomTest, ShuffleKeepsTheRunes) {
  std::string in = "héllo wörld 12345";
  std::string out = Out("{{ shuffle \"" + in + "\" }}");
  std::u32string a = golang::Runes(in);
  std::u32string b = golang::Runes(out);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
  EXPECT_EQ(Out("{{ shuffle \"\" }}"), "");
}

TEST(SprigRandomTest, UUIDv4Format) {
  std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string a = Out("{{ uuidv4 }}");
  std::string b = Out("{{ uuidv4 }}");
  EXPECT_TRUE(std::regex_match(a, re)) << a;
  EXPECT_TRUE(std::regex_match(b, re)) << b;
  EXPECT_NE(a, b);
}

TEST(SprigRandomTest, RandBytesAndRandInt) {
  std::string b = Out("{{ randBytes 24 }}");
  EXPECT_EQ(b.size(), 32u);  // base64 of 24 bytes
  EXPECT_EQ(Out("{{ randBytes 24 | b64dec | len }}"), "24");
  EXPECT_EQ(Out("{{ randBytes 0 }}"), "");
  EXPECT_EQ(Exec("{{ randBytes -1 }}").err,
            "template: t:1:3: executing \"t\" at <randBytes -1>: error calling randBytes: "
            "runtime error: makeslice: len out of range");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string v = Out("{{ randInt 5 8 }}");
    EXPECT_TRUE(v == "5" || v == "6" || v == "7") << v;
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(Exec("{{ randInt 3 3 }}").err,
            "template: t:1:3: executing \"t\" at <randInt 3 3>: error calling randInt: invalid "
            "argument to Intn");
}

TEST(SprigRandomTest, BcryptAndHtpasswdVerify) {
  std::string h = Out("{{ bcrypt \"s3cret\" }}");
  ASSERT_TRUE(h.starts_with("$2a$10$")) << h;
  EXPECT_EQ(h.size(), 60u);
  crypt_data data{};
  EXPECT_EQ(std::string(crypt_rn("s3cret", h.c_str(), &data, sizeof data)), h);
  EXPECT_NE(std::string(crypt_rn("other", h.c_str(), &data, sizeof data)), h);
  EXPECT_NE(h, Out("{{ bcrypt \"s3cret\" }}"));  // fresh salt
  std::string line = Out("{{ htpasswd \"admin\" \"pw\" }}");
  ASSERT_TRUE(line.starts_with("admin:$2a$10$")) << line;
  std::string hash = line.substr(6);
  EXPECT_EQ(std::string(crypt_rn("pw", hash.c_str(), &data, sizeof data)), hash);
}

TEST(SprigRandomTest, AESRoundTrip) {
  std::string a = Out("{{ encryptAES \"key\" \"the plaintext\" }}");
  std::string b = Out("{{ encryptAES \"key\" \"the plaintext\" }}");
  EXPECT_NE(a, b);  // fresh IV
  EXPECT_EQ(a.size(), 44u);
  EXPECT_EQ(Out("{{ encryptAES \"key\" \"the plaintext\" | decryptAES \"key\" }}"),
            "the plaintext");
  EXPECT_EQ(Out("{{ encryptAES \"a-key-longer-than-thirty-two-bytes!!\" \"16 bytes exactly\" | "
                "decryptAES \"a-key-longer-than-thirty-two-bytes!!\" }}"),
            "16 bytes exactly");
}

TEST(SprigRandomTest, ClockFunctions) {
  UseGoldenZone();
  int64_t now = std::time(nullptr);
  int64_t epoch = std::stoll(Out("{{ now | unixEpoch }}"));
  EXPECT_LE(std::llabs(epoch - now), 5);
  EXPECT_EQ(Out("{{ typeOf now }}"), "time.Time");
  EXPECT_EQ(Out("{{ now | ago }}"), "0s");
  EXPECT_EQ(Out("{{ now | durationRound }}"), "0s");
  std::string year = Out("{{ now | date \"2006\" }}");
  char buf[8];
  std::time_t t = now;
  std::strftime(buf, sizeof buf, "%Y", std::gmtime(&t));
  EXPECT_EQ(year, buf);
  // A number that is not a Go int (every YAML number) is not a date: Sprig takes "now".
  Value data = Value::NewMap();
  data.AsMap()->items["f"] = Value(0.0);
  EXPECT_EQ(Out("{{ date \"2006\" .f }}", data), buf);
  std::regex printed(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+ m=\+\d+\.\d{9}$)");
  std::string s = Out("{{ now }}");
  EXPECT_TRUE(std::regex_match(s, printed)) << s;
  EXPECT_EQ(Out("{{ ago 1.5 }}"), "0s");  // not a time nor an int: now
  // Whole seconds ago, rounded: the fraction of the current second decides the last digit.
  std::string ago = Out("{{ ago (sub (now | unixEpoch | int64) 3700) }}");
  EXPECT_TRUE(ago == "1h1m40s" || ago == "1h1m41s") << ago;
  ago = Out("{{ ago ((now | unixEpoch | atoi) | add -60 | int) }}");
  EXPECT_TRUE(ago == "1m0s" || ago == "1m1s") << ago;
}

// ---- keys and certificates -------------------------------------------------------------------

struct PKey {
  EVP_PKEY* p = nullptr;
  ~PKey() { EVP_PKEY_free(p); }
};

std::string CommonName(X509_NAME* name) {
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
  return buf;
}

TEST(SprigRandomTest, GenPrivateKeyWritesGoPEMBlocks) {
  struct Row {
    std::string type, header;
    int base_id;
    int bits;
  } rows[] = {{"ecdsa", "-----BEGIN EC PRIVATE KEY-----\n", EVP_PKEY_EC, 256},
              {"ed25519", "-----BEGIN PRIVATE KEY-----\n", EVP_PKEY_ED25519, 256},
              {"rsa", "-----BEGIN RSA PRIVATE KEY-----\n", EVP_PKEY_RSA, 4096},
              {"dsa", "-----BEGIN DSA PRIVATE KEY-----\n", EVP_PKEY_DSA, 2048}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type);
    std::string pem = Out("{{ genPrivateKey \"" + r.type + "\" }}");
    EXPECT_TRUE(pem.starts_with(r.header)) << pem;
    EXPECT_TRUE(pem.ends_with("-----\n"));
    PKey k{zarn::testing::ReadPemKey(pem)};
    ASSERT_NE(k.p, nullptr) << pem;
    EXPECT_EQ(EVP_PKEY_get_base_id(k.p), r.base_id);
    EXPECT_EQ(EVP_PKEY_get_bits(k.p), r.bits);
    // Lines of 64 characters, as Go's pem package writes them.
    size_t first_nl = pem.find('\n');
    size_t second_nl = pem.find('\n', first_nl + 1);
    EXPECT_EQ(second_nl - first_nl - 1, 64u);
  }
}

TEST(SprigRandomTest, CertificatesChainAndCarryTheRequestedNames) {
  std::string text =
      "{{ $ca := genCA \"my-ca\" 365 }}"
      "{{ $cert := genSignedCert \"svc.local\" (list \"10.0.0.1\" \"::1\") (list \"svc\" "
      "\"svc.ns\") 30 $ca }}"
      "{{ $self := genSelfSignedCert \"self\" nil (list \"self.local\") 1 }}"
      "{{ $ca.Cert }}#{{ $ca.Key }}#{{ $cert.Cert }}#{{ $cert.Key }}#{{ $self.Cert }}#"
      "{{ typeOf $ca }}#{{ kindOf $ca }}";
  std::string out = Out(text);
  std::vector<std::string> parts = golang::SplitN(out, "#", -1);
  ASSERT_EQ(parts.size(), 7u) << out;
  EXPECT_EQ(parts[5], "sprig.certificate");
  EXPECT_EQ(parts[6], "struct");
  X509* ca = zarn::testing::ReadPemCert(parts[0]);
  X509* cert = zarn::testing::ReadPemCert(parts[2]);
  X509* self = zarn::testing::ReadPemCert(parts[4]);
  ASSERT_TRUE(ca && cert && self);
  PKey ca_key{zarn::testing::ReadPemKey(parts[1])};
  PKey cert_key{zarn::testing::ReadPemKey(parts[3])};
  ASSERT_TRUE(ca_key.p && cert_key.p);
  EXPECT_EQ(EVP_PKEY_get_bits(ca_key.p), 2048);

  EXPECT_EQ(CommonName(X509_get_subject_name(ca)), "my-ca");
  EXPECT_EQ(CommonName(X509_get_subject_name(cert)), "svc.local");
  EXPECT_EQ(CommonName(X509_get_issuer_name(cert)), "my-ca");
  EXPECT_EQ(X509_check_ca(ca), 1);
  EXPECT_EQ(X509_check_ca(cert), 0);
  // The CA signed the certificate, and the certificate holds the generated key.
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(ca)), 1);
  EXPECT_EQ(X509_verify(ca, X509_get0_pubkey(ca)), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert), cert_key.p), 1);
  EXPECT_EQ(X509_check_host(cert, "svc.ns", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "10.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "::1", 0), 1);
  EXPECT_EQ(X509_check_host(self, "self.local", 0, 0, nullptr), 1);
  // Validity: now to now + days.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  EXPECT_EQ(days, 30);
  EXPECT_EQ(X509_get_key_usage(cert) & (KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_TRUE(X509_get_key_usage(ca) & KU_KEY_CERT_SIGN);
  EXPECT_TRUE(X509_get_extended_key_usage(cert) & XKU_SSL_SERVER);
  EXPECT_TRUE(X509_get_extended_key_usage(cert) & XKU_SSL_CLIENT);
  // The certificate names its issuer's key.
  const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(ca);
  const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(cert);
  ASSERT_TRUE(skid && akid);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(skid, akid), 0);
  X509_free(ca);
  X509_free(cert);
  X509_free(self);
}

TEST(SprigRandomTest, CertificatesWithGivenKeysAndCustomCert) {
  std::string text =
      "{{ $key := genPrivateKey \"ecdsa\" }}"
      "{{ $ca := genCAWithKey \"ca\" 10 $key }}"
      "{{ $leaf := genSignedCertWithKey \"leaf\" nil nil 5 $ca (genPrivateKey \"ed25519\") }}"
      "{{ $custom := buildCustomCert ($leaf.Cert | b64enc) ($leaf.Key | b64enc) }}"
      "{{ $key }}#{{ $ca.Key }}#{{ $ca.Cert }}#{{ eq $custom.Cert $leaf.Cert }}#{{ eq $custom.Key "
      "$leaf.Key }}#{{ $leaf.Cert }}";
  std::string out = Out(text);
  std::vector<std::string> parts = golang::SplitN(out, "#", -1);
  ASSERT_EQ(parts.size(), 6u) << out;
  EXPECT_EQ(parts[0], parts[1]);  // the CA keeps the given key
  EXPECT_EQ(parts[3], "true");
  EXPECT_EQ(parts[4], "true");
  X509* ca = zarn::testing::ReadPemCert(parts[2]);
  X509* leaf = zarn::testing::ReadPemCert(parts[5]);
  ASSERT_TRUE(ca && leaf);
  EXPECT_EQ(X509_verify(leaf, X509_get0_pubkey(ca)), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(leaf)), EVP_PKEY_ED25519);
  X509_free(ca);
  X509_free(leaf);
  // Go's x509 package cannot sign with DSA keys, nor certify them.
  Outcome dsa = Exec("{{ genCAWithKey \"ca\" 1 (genPrivateKey \"dsa\") }}");
  EXPECT_NE(dsa.err.find("error calling genCAWithKey: error creating certificate: x509: "
                         "certificate private key does not implement crypto.Signer"),
            std::string::npos)
      << dsa.err;
  Outcome json = Exec("{{ genCA \"x\" 1 | toJson }}");
  EXPECT_TRUE(json.out.starts_with("{\"Cert\":\"-----BEGIN CERTIFICATE-----\\n")) << json.out;
  // In TOML a certificate is a table of its two fields.
  Outcome toml = RunHelm("t", "{{ toToml (dict \"c\" (genCA \"x\" 1)) }}", Value::NewMap());
  EXPECT_TRUE(toml.out.starts_with("[c]\n  Cert = \"-----BEGIN CERTIFICATE-----\\n")) << toml.out;
  EXPECT_NE(toml.out.find("\n  Key = \"-----BEGIN RSA PRIVATE KEY-----\\n"), std::string::npos);
}

TEST(SprigRandomTest, GetHostByNameResolvesLocalhost) {
  std::string ip = Out("{{ getHostByName \"localhost\" }}");
  EXPECT_TRUE(ip == "127.0.0.1" || ip == "::1") << ip;
  EXPECT_EQ(Exec("{{ getHostByName \"no-such-host.invalid\" }}").err,
            "template: t:1:3: executing \"t\" at <getHostByName \"no-such-host.invalid\">: error "
            "calling getHostByName: invalid argument to Intn");
}

}  // namespace
}  // namespace zarn::tmpl::funcs_test
