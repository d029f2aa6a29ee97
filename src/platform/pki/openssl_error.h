#pragma once

// OpenSSL's error queue as an Error (internal to the pki library).

#include <string_view>

#include "base/error.h"

namespace zarn::pki {

// "<what>: <first queued OpenSSL reason>" (or just `what` when the queue is empty); clears the
// thread's queue so that a later failure does not report a stale reason.
Error OpenSslError(std::string_view what);

}  // namespace zarn::pki
