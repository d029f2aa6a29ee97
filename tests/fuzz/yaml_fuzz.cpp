// Fuzzes the YAML reader and writers with arbitrary bytes: both decoders (yaml.v2 and
// sigs.k8s.io flavours, strict and not) and every document of the stream must answer without
// crashing; whatever yaml.v2 decoding accepts must be writable, and what is written must read
// back, except where yaml.v2's encoder itself writes a string "<<" key as a plain merge key.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/yaml/yaml.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn::yaml;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto v2 = UnmarshalV2(text);
  auto strict = UnmarshalV2(text, {.strict = true, .limits = {}});
  // Strict decoding only adds errors.
  Require(v2 || !strict);
  if (v2) {
    (void)FormatScalar(*v2);
    (void)ToStringMapRecursive(*v2);
    (void)ToJSONCompatible(*v2);
    auto out = MarshalV2(*v2);
    Require(out.has_value());
    Require(UnmarshalV2(*out).has_value() || out->find("<<") != std::string::npos);
  }

  auto sigs = Unmarshal(text);
  // The JSON step can only refuse what yaml.v2 decoded.
  Require(v2 || !sigs);
  if (sigs) {
    auto out = Marshal(*sigs);
    if (out) Require(Unmarshal(*out).has_value() || out->find("<<") != std::string::npos);
  }

  if (auto docs = ParseAll(text)) {
    for (const Document& doc : *docs) {
      (void)DumpNode(doc.root());
      (void)DecodeV2(doc.root());
    }
  }
  return 0;
}
