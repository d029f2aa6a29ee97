// Fuzzes the Helm release record decoder: the input as a stored record (base64 text), and its
// bytes as what the base64 decodes to (gzip, or plain JSON). A release that decodes must write
// JSON that reads back and writes the same again, and its own record must decode to a release
// that writes that JSON too. A refusal must say why.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/golang/base64.h"
#include "platform/helm/storage/release_record.h"

namespace {

using zarn::helm::Release;

void Require(bool ok) {
  if (!ok) std::abort();
}

void Check(const zarn::Result<Release>& rel) {
  if (!rel) {
    Require(!rel.error().Text().empty());
    return;
  }
  auto json = zarn::helm::MarshalRelease(*rel);
  Require(json.has_value());
  auto again = zarn::helm::UnmarshalRelease(*json);
  Require(again.has_value());
  auto json_again = zarn::helm::MarshalRelease(*again);
  Require(json_again.has_value() && *json_again == *json);

  auto record = zarn::helm::EncodeRelease(*rel);
  Require(record.has_value());
  auto decoded = zarn::helm::DecodeRelease(*record);
  Require(decoded.has_value());
  auto json_decoded = zarn::helm::MarshalRelease(*decoded);
  Require(json_decoded.has_value() && *json_decoded == *json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Check(zarn::helm::DecodeRelease(in));
  Check(zarn::helm::DecodeRelease(zarn::golang::Base64Encode(in)));
  return 0;
}
