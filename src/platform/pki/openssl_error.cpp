/*
 * Takes the oldest entry of the calling thread's error queue and discards the rest; a code without
 * a reason text is formatted into a local buffer.
 */
#include "platform/pki/openssl_error.h"

#include <openssl/err.h>

#include <string>

namespace zarn::pki {

Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return PlainError(std::string(what));
  const char* reason = ERR_reason_error_string(code);
  char buf[256];
  if (reason == nullptr) {
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  return Errorf("{}: {}", what, reason);
}

}  // namespace zarn::pki
