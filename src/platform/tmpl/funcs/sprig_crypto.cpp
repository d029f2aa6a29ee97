// Sprig's hash, password, key, certificate and AES functions.

// The direct hash functions are deprecated in OpenSSL 3 in favour of EVP, which is far slower
// to start (see Digest).
#define OPENSSL_SUPPRESS_DEPRECATED

#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/golang/base64.h"
#include "platform/json/marshal.h"
#include "platform/json/writer.h"
#include "platform/tmpl/funcs/go_reflect.h"
#include "platform/tmpl/funcs/pki.h"
#include "platform/tmpl/funcs/random.h"
#include "platform/tmpl/funcs/sprig_internal.h"
#include "platform/tmpl/printer.h"

namespace zarn::tmpl::funcs {
namespace {

using value::Kind;

// Writes two lowercase digits per byte, high half first: 0xAF becomes "af".
std::string Hex(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

// The digests through OpenSSL's direct hash functions: its EVP interface would load the
// configuration and the providers first, several times the cost of a whole small render.
template <typename Ctx, int (*Init)(Ctx*), int (*Update)(Ctx*, const void*, size_t),
          int (*Final)(unsigned char*, Ctx*), size_t kSize>
std::string Digest(std::string_view s) {
  // Init, Update and Final must belong to the same Ctx, and kSize must equal the number of bytes
  // Final writes, since buf has exactly that size.
  Ctx ctx;
  unsigned char buf[kSize];
  Init(&ctx);
  Update(&ctx, s.data(), s.size());
  Final(buf, &ctx);
  return Hex(buf, kSize);
}

// Failures come back as ordinary text in place of the hash, so callers cannot tell them apart by
// type.
std::string Bcrypt(const std::string& input) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A bcrypt salt takes 16 bytes. The cost of 10 in the next call means 2^10 = 1024 rounds, and
  // each step up doubles the time.
  std::string rnd = RandomBytes(16);
  if (!crypt_gensalt_rn("$2a$", 10, rnd.data(), static_cast<int>(rnd.size()), salt, sizeof salt)) {
    return "failed to encrypt string with bcrypt: cannot make a salt";
  }
  crypt_data data;
  // crypt_rn expects its work area to be zeroed before the first use.
  std::memset(&data, 0, sizeof data);
  const char* h = crypt_rn(input.c_str(), salt, &data, sizeof data);
  // A failure shows up as null or as a string starting with '*', which no real hash does. On
  // success h points into data, so the return copies it into a string before data goes away.
  if (!h || h[0] == '*') return "failed to encrypt string with bcrypt: hashing failed";
  return h;
}

// ---- derivePassword (the Master Password algorithm) ----------------------------------------

const std::map<std::string, std::vector<std::string>>& PasswordTemplates() {
  // Each letter stands for a character class in TemplateChars and yields one character of the
  // password. The seed picks a template by its position, so reordering, adding or removing entries
  // changes the passwords already derived.
  static const std::map<std::string, std::vector<std::string>> t = {
      {"maximum", {"anoxxxxxxxxxxxxxxxxx", "axxxxxxxxxxxxxxxxxno"}},
      {"long",
       {"CvcvnoCvcvCvcv", "CvcvCvcvnoCvcv", "CvcvCvcvCvcvno", "CvccnoCvcvCvcv", "CvccCvcvnoCvcv",
        "CvccCvcvCvcvno", "CvcvnoCvccCvcv", "CvcvCvccnoCvcv", "CvcvCvccCvcvno", "CvcvnoCvcvCvcc",
        "CvcvCvcvnoCvcc", "CvcvCvcvCvccno", "CvccnoCvccCvcv", "CvccCvccnoCvcv", "CvccCvccCvcvno",
        "CvcvnoCvccCvcc", "CvcvCvccnoCvcc", "CvcvCvccCvccno", "CvccnoCvcvCvcc", "CvccCvcvnoCvcc",
        "CvccCvcvCvccno"}},
      {"medium", {"CvcnoCvc", "CvcCvcno"}},
      {"short", {"Cvcn"}},
      {"basic", {"aaanaaan", "aannaaan", "aaannaaa"}},
      {"pin", {"nnnn"}},
  };
  return t;
}

// The order within each class matters as much as its contents, because the seed picks characters
// by index. Each letter used in PasswordTemplates needs a case here: the empty string at the end
// has length zero, and DerivePassword takes a remainder by that length.
const char* TemplateChars(char c) {
  switch (c) {
    case 'V':
      return "AEIOU";
    case 'C':
      return "BCDFGHJKLMNPQRSTVWXYZ";
    case 'v':
      return "aeiou";
    case 'c':
      return "bcdfghjklmnpqrstvwxyz";
    case 'A':
      return "AEIOUBCDFGHJKLMNPQRSTVWXYZ";
    case 'a':
      return "AEIOUaeiouBCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz";
    case 'n':
      return "0123456789";
    case 'o':
      return "@&%?,=[]_:-+*$#!'^~;()/.";
    case 'x':
      return "AEIOUaeiouBCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz0123456789!@#$%^&*()";
  }
  return "";
}

// Appends the number in big-endian order whatever the host's byte order: 258 becomes the bytes 0,
// 0, 1, 2.
void PutU32(std::string& b, uint32_t v) {
  b.push_back(static_cast<char>(v >> 24));
  b.push_back(static_cast<char>(v >> 16));
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v));
}

// Deterministic: the same five inputs give the same password. The master password and user name
// make a key through scrypt, the key signs the site name and counter, and the bytes of that
// signature choose the template and its characters. Raising the counter therefore gives a new
// password for the same site. An unknown type is answered with text, not with an error.
std::string DerivePassword(uint32_t counter, const std::string& type, const std::string& password,
                           const std::string& user, const std::string& site) {
  auto it = PasswordTemplates().find(type);
  if (it == PasswordTemplates().end()) return "cannot find password template " + type;
  const std::string seed_prefix = "com.lyndir.masterpassword";
  std::string salt = seed_prefix;
  // The length goes in front of the name, in bytes and not in characters: "bob" adds 0, 0, 0, 3
  // and then the three letters.
  PutU32(salt, static_cast<uint32_t>(user.size()));
  salt += user;
  unsigned char key[64];
  // The parameters are N = 32768, r = 8 and p = 2. They need a little over 128 * 32768 * 8 bytes,
  // or 32 MiB, which is more than OpenSSL's default limit allows, so the cap is raised to 128 MiB.
  // Changing N, r, p or the key size would change every derived password.
  if (EVP_PBE_scrypt(password.data(), password.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), 32768, 8, 2,
                     128u << 20, key, sizeof key) != 1) {
    return "failed to derive password: scrypt failed";
  }
  std::string msg = seed_prefix;
  PutU32(msg, static_cast<uint32_t>(site.size()));
  msg += site;
  PutU32(msg, counter);
  // The buffer has room for the largest digest, but HMAC with SHA-256 fills 32 bytes of it.
  unsigned char seed[EVP_MAX_MD_SIZE];
  unsigned int seed_len = 0;
  HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), seed, &seed_len);
  const auto& templates = it->second;
  // Byte 0 of the seed picks the template. "medium" has two, so a byte of 7 gives 7 % 2 = 1, the
  // second one, "CvcCvcno".
  const std::string& temp = templates[seed[0] % templates.size()];
  std::string out;
  for (size_t i = 0; i < temp.size(); ++i) {
    const char* chars = TemplateChars(temp[i]);
    // Byte 0 is spent on the template, so character i uses byte i + 1. For the letter 'n', a byte
    // of 137 gives 137 % 10 = 7, the digit "7". The longest template has 20 characters and reads
    // up to byte 20; one with more than 31 would run past the 32 bytes of the HMAC.
    out.push_back(chars[seed[i + 1] % std::strlen(chars)]);
  }
  return out;
}

// ---- certificates --------------------------------------------------------------------------

// Sprig's certificate record: .Cert and .Key, PEM texts.
class Certificate : public value::Object, public json::Marshaler {
 public:
  // Both texts are fixed at construction, and no method changes them afterwards.
  Certificate(std::string cert, std::string key) : cert_(std::move(cert)), key_(std::move(key)) {}
  static Value Make(std::string cert, std::string key) {
    return Value(std::make_shared<Certificate>(std::move(cert), std::move(key)));
  }
  std::string TypeName() const override { return "sprig.certificate"; }
  // Any other name returns false and leaves out untouched.
  bool Field(const std::string& name, Value* out) const override {
    if (name == "Cert") {
      *out = Value(cert_);
      return true;
    }
    if (name == "Key") {
      *out = Value(key_);
      return true;
    }
    return false;
  }
  // Follows the way Go prints a struct: the field values in braces with a space between them.
  std::string Format() const override { return "{" + cert_ + " " + key_ + "}"; }
  // The html flag is handed on to the quoting of both texts, and the fields come out in a fixed
  // order.
  Result<std::string> MarshalJSON(bool html) const override {
    return "{\"Cert\":" + json::Quote(cert_, html) + ",\"Key\":" + json::Quote(key_, html) + "}";
  }
  const std::string& cert() const { return cert_; }
  const std::string& key() const { return key_; }

 private:
  std::string cert_;
  std::string key_;
};

// The result type of each function made by CertFunc, and the type of the CA parameter of the
// signing functions. It uses the same name as Certificate::TypeName, so change the two together.
const GoType kCertType = GoType::Object("sprig.certificate");

// A value that is not a list gives no addresses, which is how GenCA asks for none with default
// Values. The first bad item ends the loop with an error.
Result<std::vector<std::string>> NetIPs(const Value& ips) {
  std::vector<std::string> out;
  if (ips.kind() != Kind::kList) return out;
  for (const Value& ip : ips.AsList()->items) {
    if (ip.kind() != Kind::kString) {
      return std::unexpected(
          PlainError("error parsing ip: " + FormatValue(ip) + " is not a string"));
    }
    // This check keeps the rule of CertRequest that ips holds nothing but addresses. AddSANs
    // relies on it and reports no parse error of its own.
    if (!ValidIP(ip.AsString())) {
      return std::unexpected(PlainError("error parsing ip: " + ip.AsString()));
    }
    out.push_back(ip.AsString());
  }
  return out;
}

// Checks that each item is a string and keeps its text unchanged. As in NetIPs, a value that is
// not a list means no names.
Result<std::vector<std::string>> DNSNames(const Value& names) {
  std::vector<std::string> out;
  if (names.kind() != Kind::kList) return out;
  for (const Value& n : names.AsList()->items) {
    if (n.kind() != Kind::kString) {
      return std::unexpected(PlainError("error processing alternate dns name: " + FormatValue(n) +
                                        " is not a string"));
    }
    out.push_back(n.AsString());
  }
  return out;
}

// getCertAndKey: the certificate of `key` signed by `signer` (with `parent_pem` as issuer).
Result<Value> CertAndKey(const CertRequest& req, const PrivateKey& key,
                         const std::string& parent_pem, const PrivateKey& signer) {
  // The certificate comes first, so a signing error is reported before the subject key is encoded.
  auto cert = CreateCertificate(req, key, parent_pem, signer);
  if (!cert) {
    return std::unexpected(PlainError("error creating certificate: " + cert.error().Text()));
  }
  // The record carries the subject's private key, not the signer's; the two are the same key when
  // self-signed.
  ZARN_ASSIGN_OR_RETURN(std::string key_pem, key.ToPEM());
  return Certificate::Make(*cert, key_pem);
}

// Used by the certificate functions that take no key argument; genPrivateKey chooses its own RSA
// size.
Result<PrivateKey> NewCertKey() {
  auto k = PrivateKey::GenerateRSA(2048);
  if (!k) return std::unexpected(PlainError("error generating rsa key: " + k.error().Text()));
  return k;
}

// The key is parsed and later written again by ToPEM, so its form can change: an RSA key given as
// PKCS#8 comes back as "RSA PRIVATE KEY".
Result<PrivateKey> KeyFromPEM(const std::string& pem) {
  auto k = PrivateKey::ParsePEM(pem);
  if (!k) return std::unexpected(PlainError("parsing private key: " + k.error().Text()));
  return k;
}

// Addresses are checked before DNS names, so the address error wins when both are bad. is_ca keeps
// its default of false, and GenCA sets it afterwards.
Result<CertRequest> BaseRequest(const std::string& cn, const Value& ips, const Value& dns,
                                int64_t days) {
  CertRequest req;
  req.cn = cn;
  ZARN_ASSIGN_OR_RETURN(req.ips, NetIPs(ips));
  ZARN_ASSIGN_OR_RETURN(req.dns, DNSNames(dns));
  req.days_valid = days;
  return req;
}

// The key acts as both subject and signer, and the empty parent text makes the certificate
// self-signed.
Result<Value> GenCA(const std::string& cn, int64_t days, const PrivateKey& key) {
  ZARN_ASSIGN_OR_RETURN(CertRequest req, BaseRequest(cn, Value(), Value(), days));
  req.is_ca = true;
  return CertAndKey(req, key, "", key);
}

// The signed-certificate functions check the CA before the names.
Result<Value> GenSigned(const std::vector<Value>& a, const PrivateKey& key) {
  // The arguments are common name, addresses, DNS names, days and CA, in positions 0 to 4. The key
  // parameter belongs to the new certificate, while the CA's own key signs it.
  const Value& ca = a[4];
  // The cast gives null for an object of another type, which then gets the same message as a
  // certificate that is not PEM.
  const auto* c = dynamic_cast<const Certificate*>(ca.AsObject().get());
  PEMBlock block;
  if (!c || !DecodePEM(c->cert(), &block)) {
    return std::unexpected(PlainError("unable to decode certificate"));
  }
  // CreateCertificate parses the parent again; parsing it here first gives the error its own
  // wording.
  if (auto r = CheckCertificateDER(block.bytes); !r) {
    return std::unexpected(
        PlainError("error parsing certificate: decodedSignerCert.Bytes: " + r.error().Text()));
  }
  auto signer = PrivateKey::ParsePEM(c->key());
  if (!signer) {
    return std::unexpected(PlainError("error parsing private key: " + signer.error().Text()));
  }
  ZARN_ASSIGN_OR_RETURN(CertRequest req, BaseRequest(a[0].AsString(), a[1], a[2], a[3].AsInt()));
  return CertAndKey(req, key, c->cert(), *signer);
}

// Wraps a body in the signature and the budget charge that the certificate functions share. The
// charge applies to every function built here, including buildCustomCert, which generates no key.
// A refused charge returns before the body runs.
Func CertFunc(std::vector<GoType> params, std::function<Result<Value>(std::vector<Value>&)> body) {
  Func f;
  f.sig.params = std::move(params);
  f.sig.result = kCertType;
  f.sig.returns_error = true;
  f.impl = [body = std::move(body)](CallContext& ctx, std::vector<Value>& args) -> Result<Value> {
    // Key generation is expensive: charge it.
    ZARN_TRY(ctx.Charge(1000000));
    return body(args);
  };
  return f;
}

// ---- AES -----------------------------------------------------------------------------------

Result<std::string> EncryptAES(const std::string& password, const std::string& plaintext) {
  // Empty text encrypts to empty text, with no IV or padding; DecryptAES mirrors this case.
  if (plaintext.empty()) return std::string();
  // The password's bytes serve directly as the AES-256 key: at most 32 are copied, and unused
  // positions stay zero. DecryptAES has to build the key in the same way.
  unsigned char key[32] = {0};
  std::memcpy(key, password.data(), std::min<size_t>(32, password.size()));
  // Pads to whole blocks with bytes that hold the pad length. 20 bytes get 12 more, and 16 bytes
  // get a full block of 16, so the last byte is a pad length in every case and DecryptAES can read
  // it back.
  size_t pad = 16 - plaintext.size() % 16;
  std::string content = plaintext + std::string(pad, static_cast<char>(pad));
  std::string iv = RandomBytes(16);
  // The output is the 16-byte IV followed by the ciphertext. The IV is drawn anew on each call, so
  // the same text and password give different results.
  std::string out = iv + std::string(content.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key,
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // The content is already padded. With OpenSSL's padding off, whole blocks come out of the update
  // call in full, so no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + 16), &len,
                    reinterpret_cast<const unsigned char*>(content.data()),
                    static_cast<int>(content.size()));
  EVP_CIPHER_CTX_free(ctx);
  return golang::Base64Encode(out);
}

Result<std::string> DecryptAES(const std::string& password, const std::string& crypt64) {
  if (crypt64.empty()) return std::string();
  unsigned char key[32] = {0};
  std::memcpy(key, password.data(), std::min<size_t>(32, password.size()));
  std::string crypt;
  std::string err;
  // The decoder's own error text is passed on as it is.
  if (!DecodeStd(crypt64, &crypt, &err)) return std::unexpected(PlainError(err));
  // The decoded buffer's capacity is what Go reports when it is too short for an IV.
  if (crypt.size() < 16) {
    // For 8 characters of input this reports a capacity of 8 / 4 * 3 = 6.
    return std::unexpected(
        SliceBounds("[:16] with capacity " + std::to_string(crypt64.size() / 4 * 3)));
  }
  // Undoes the layout of EncryptAES: IV first, ciphertext after it. CBC works on whole 16-byte
  // blocks, hence the length check.
  std::string iv = crypt.substr(0, 16);
  std::string body = crypt.substr(16);
  if (body.size() % 16 != 0)
    return std::unexpected(PlainError("crypto/cipher: input not full blocks"));
  std::string plain(body.size(), '\0');
  // Input of exactly 16 bytes is an IV with no ciphertext. It skips decryption and ends in the
  // index error below, the text Go gives for reading the last byte of an empty slice.
  if (!body.empty()) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key,
                       reinterpret_cast<const unsigned char*>(iv.data()));
    // With padding left on, the update call would hold back the last block until a final call.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                      reinterpret_cast<const unsigned char*>(body.data()),
                      static_cast<int>(body.size()));
    EVP_CIPHER_CTX_free(ctx);
  }
  if (plain.empty()) return std::unexpected(PlainError("runtime error: index out of range [-1]"));
  // The last byte tells how many bytes to drop: 32 bytes ending in 12 keep 20. The arithmetic is
  // signed so that a count larger than the text goes below zero: 16 bytes ending in 200 give -184,
  // reported as "[:-184]".
  long long n = static_cast<unsigned char>(plain.back());
  long long keep = static_cast<long long>(plain.size()) - n;
  if (keep < 0) return std::unexpected(SliceBounds("[:" + std::to_string(keep) + "]"));
  return plain.substr(0, static_cast<size_t>(keep));
}

// Sixteen random bytes with two fields fixed. The high half of byte 6 becomes 4, the version, so
// 0xAB turns into 0x4B. The top two bits of byte 8 become 10, the variant, so 0xFF turns into
// 0xBF.
std::string UUIDv4() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  // The 32 digits are cut into groups of 8, 4, 4, 4 and 12.
  std::string hex = Hex(reinterpret_cast<const unsigned char*>(b.data()), b.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace

// Entries that charge the step budget do so before their costly work, so a refused charge leaves
// that work undone.
void AddCryptoFuncs(FuncMap& m) {
  m["sha1sum"] = MakeFunc([](std::string s) {
    return Digest<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final, SHA_DIGEST_LENGTH>(s);
  });
  m["sha256sum"] = MakeFunc([](std::string s) {
    return Digest<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final, SHA256_DIGEST_LENGTH>(s);
  });
  m["sha512sum"] = MakeFunc([](std::string s) {
    return Digest<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final, SHA512_DIGEST_LENGTH>(s);
  });
  m["adler32sum"] = MakeFunc([](std::string s) {
    // Adler-32 starts from 1, so the empty string gives "1". The sum is printed in decimal, unlike
    // the hexadecimal digests above.
    uLong a = adler32(1L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
    return std::to_string(a);
  });
  m["bcrypt"] = MakeFunc([](CallContext& ctx, std::string s) -> Result<std::string> {
    ZARN_TRY(ctx.Charge(100000));
    return Bcrypt(s);
  });
  m["htpasswd"] =
      MakeFunc([](CallContext& ctx, std::string user, std::string password) -> Result<std::string> {
        // The colon separates name and hash in an htpasswd line, so a name cannot contain one. The
        // refusal is returned as text, and nothing is charged for it.
        if (user.find(':') != std::string::npos) return "invalid username: " + user;
        ZARN_TRY(ctx.Charge(100000));
        return user + ":" + Bcrypt(password);
      });
  m["randBytes"] = MakeFunc([](CallContext& ctx, Int count) -> Result<std::string> {
    // The sign is tested before the cast to size_t, which would turn a negative count into a huge
    // one. The size is then charged before the bytes are allocated.
    if (count.v < 0)
      return std::unexpected(PlainError("runtime error: makeslice: len out of range"));
    ZARN_TRY(ChargeSize(ctx, static_cast<size_t>(count.v) * 2));
    return golang::Base64Encode(RandomBytes(static_cast<size_t>(count.v)));
  });
  m["uuidv4"] = MakeFunc([]() { return UUIDv4(); });

  // Built by hand, with its parameter types listed directly. The order is counter, password type,
  // master password, user and site.
  Func derive;
  derive.sig.params = {GoType::Uint64(), GoType::String(), GoType::String(), GoType::String(),
                       GoType::String()};
  derive.sig.result = GoType::String();
  derive.impl = [](CallContext& ctx, std::vector<Value>& a) -> Result<Value> {
    ZARN_TRY(ctx.Charge(2000000));
    // A uint64 is read as it is and other kinds go through CastToInt64. The low 32 bits are kept,
    // so 4294967297 counts as 1.
    uint32_t counter =
        static_cast<uint32_t>(a[0].kind() == Kind::kUint64 ? a[0].AsUint64() : CastToInt64(a[0]));
    return Value(DerivePassword(counter, a[1].AsString(), a[2].AsString(), a[3].AsString(),
                                a[4].AsString()));
  };
  m["derivePassword"] = derive;

  m["genPrivateKey"] = MakeFunc([](CallContext& ctx, std::string type) -> Result<std::string> {
    ZARN_TRY(ctx.Charge(5000000));
    // A starting value that the chosen branch replaces; an unknown type returns before it is read.
    Result<PrivateKey> key = std::unexpected(Error());
    if (type.empty() || type == "rsa") {
      key = PrivateKey::GenerateRSA(4096);
    } else if (type == "dsa") {
      key = PrivateKey::GenerateDSA();
      // A DSA failure is returned bare, while the other types get the prefix added below. Both
      // come back as text; a failure in ToPEM is a real error.
      if (!key) return key.error().Text();
    } else if (type == "ecdsa") {
      key = PrivateKey::GenerateECP256();
    } else if (type == "ed25519") {
      key = PrivateKey::GenerateEd25519();
    } else {
      return "Unknown type " + type;
    }
    if (!key) return "failed to generate private key: " + key.error().Text();
    auto pem = key->ToPEM();
    if (!pem) return std::unexpected(pem.error());
    return *pem;
  });

  m["buildCustomCert"] =
      CertFunc({GoType::String(), GoType::String()}, [](std::vector<Value>& a) -> Result<Value> {
        // Both arguments are base64 around PEM text. Certificate and key must each parse, but the
        // record stores the decoded texts unchanged and does not encode them again.
        std::string cert, key, err;
        if (!DecodeStd(a[0].AsString(), &cert, &err)) {
          return std::unexpected(PlainError("unable to decode base64 certificate"));
        }
        if (!DecodeStd(a[1].AsString(), &key, &err)) {
          return std::unexpected(PlainError("unable to decode base64 private key"));
        }
        PEMBlock block;
        if (!DecodePEM(cert, &block))
          return std::unexpected(PlainError("unable to decode certificate"));
        if (auto r = CheckCertificateDER(block.bytes); !r) {
          return std::unexpected(
              PlainError("error parsing certificate: decodedCert.Bytes: " + r.error().Text()));
        }
        if (auto k = PrivateKey::ParsePEM(key); !k) {
          return std::unexpected(PlainError("error parsing private key: " + k.error().Text()));
        }
        return Certificate::Make(cert, key);
      });
  m["genCA"] =
      CertFunc({GoType::String(), GoType::Int()}, [](std::vector<Value>& a) -> Result<Value> {
        // The fresh key is both the CA's subject key and its signer, and it is returned in the
        // record's Key field.
        ZARN_ASSIGN_OR_RETURN(PrivateKey key, NewCertKey());
        return GenCA(a[0].AsString(), a[1].AsInt(), key);
      });
  m["genCAWithKey"] = CertFunc({GoType::String(), GoType::Int(), GoType::String()},
                               [](std::vector<Value>& a) -> Result<Value> {
                                 ZARN_ASSIGN_OR_RETURN(PrivateKey key, KeyFromPEM(a[2].AsString()));
                                 return GenCA(a[0].AsString(), a[1].AsInt(), key);
                               });
  // The longer parameter lists below are made by appending to this one, so positions 0 to 3 mean
  // the same in all four functions. Position 4 is the key for genSelfSignedCertWithKey but the CA
  // for the signed forms, whose own key sits at 5.
  const std::vector<GoType> self_params = {GoType::String(), GoType::Slice(), GoType::Slice(),
                                           GoType::Int()};
  m["genSelfSignedCert"] = CertFunc(self_params, [](std::vector<Value>& a) -> Result<Value> {
    ZARN_ASSIGN_OR_RETURN(PrivateKey key, NewCertKey());
    ZARN_ASSIGN_OR_RETURN(CertRequest req, BaseRequest(a[0].AsString(), a[1], a[2], a[3].AsInt()));
    return CertAndKey(req, key, "", key);
  });
  auto self_with_key = self_params;
  self_with_key.push_back(GoType::String());
  m["genSelfSignedCertWithKey"] =
      CertFunc(self_with_key, [](std::vector<Value>& a) -> Result<Value> {
        // The key is read before the names, so a bad key is reported ahead of a bad address.
        ZARN_ASSIGN_OR_RETURN(PrivateKey key, KeyFromPEM(a[4].AsString()));
        ZARN_ASSIGN_OR_RETURN(CertRequest req,
                              BaseRequest(a[0].AsString(), a[1], a[2], a[3].AsInt()));
        return CertAndKey(req, key, "", key);
      });
  auto signed_params = self_params;
  signed_params.push_back(kCertType);
  m["genSignedCert"] = CertFunc(signed_params, [](std::vector<Value>& a) -> Result<Value> {
    ZARN_ASSIGN_OR_RETURN(PrivateKey key, NewCertKey());
    return GenSigned(a, key);
  });
  auto signed_with_key = signed_params;
  signed_with_key.push_back(GoType::String());
  m["genSignedCertWithKey"] = CertFunc(signed_with_key, [](std::vector<Value>& a) -> Result<Value> {
    // Parsed before GenSigned looks at the CA, so an error in this key comes first.
    ZARN_ASSIGN_OR_RETURN(PrivateKey key, KeyFromPEM(a[5].AsString()));
    return GenSigned(a, key);
  });

  // Both functions take the password first. Output of encryptAES passed to decryptAES with the
  // same password gives the original text back.
  m["encryptAES"] = MakeFunc(
      [](std::string password, std::string plaintext) { return EncryptAES(password, plaintext); });
  m["decryptAES"] =
      MakeFunc([](std::string password, std::string crypt) { return DecryptAES(password, crypt); });
}

}  // namespace zarn::tmpl::funcs
