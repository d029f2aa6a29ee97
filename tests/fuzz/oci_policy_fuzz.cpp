// Fuzzes the signature policy parser and the verdict on a layout folder. Every refused input must
// say why, and a parsed policy must give the same verdict twice.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/oci/signature_policy.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto policy = zarn::oci::SignaturePolicy::Parse(in, "fuzz.json");
  if (!policy) {
    Require(!policy.error().Text().empty());
    return 0;
  }
  for (const char* dir : {"/tmp", "/tmp/x/y", "relative/dir", "/"}) {
    auto first = policy->CheckOciLayout(dir);
    auto second = policy->CheckOciLayout(dir);
    Require(static_cast<bool>(first) == static_cast<bool>(second));
    if (!first) Require(first.error().Is(zarn::oci::ErrImageRejected()));
    (void)policy->ScopeForOciLayout(dir);
  }
  return 0;
}
