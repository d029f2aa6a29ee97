/*
 * Builds a compact token by signing the exact encoded text that it then emits, so the bytes signed
 * and the bytes sent cannot differ.
 */
#include "platform/pki/jwt.h"

#include "platform/golang/base64.h"
#include "platform/pki/rsa_pss.h"

namespace zarn::pki {

Result<std::string> SignJwtPS512(const Key& private_key, std::string_view claims_json) {
  using golang::Base64Encode;
  using golang::Base64Encoding;
  std::string signing_input =
      Base64Encode(R"({"alg":"PS512","typ":"JWT"})", Base64Encoding::kRawURL) + "." +
      Base64Encode(claims_json, Base64Encoding::kRawURL);
  // SignPssSha512 expects a digest, hence the hashing here first.
  ZARN_ASSIGN_OR_RETURN(std::string sig, SignPssSha512(private_key, Sha512Of(signing_input)));
  return signing_input + "." + Base64Encode(sig, Base64Encoding::kRawURL);
}

}  // namespace zarn::pki
