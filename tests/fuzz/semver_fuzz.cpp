// Fuzzes the version constraint parser and the version parsers. The input's first line is read as
// a constraint and, whole, as a version; the rest (after the first newline) as a second version.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/semver/constraints.h"
#include "platform/semver/version.h"

namespace {

using zarn::semver::NewConstraint;
using zarn::semver::NewVersion;
using zarn::semver::StrictNewVersion;
using zarn::semver::Version;

void Require(bool ok) {
  if (!ok) std::abort();
}

void Exercise(const zarn::semver::Constraints& c, const Version& v) {
  (void)c.Check(v);
  auto val = c.Validate(v);
  // Validate reports a reason for every failure and none on success.
  Require(val.ok == val.reasons.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view first = in.substr(0, nl);
  const std::string_view rest =
      nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  auto v1 = NewVersion(in);
  auto v2 = NewVersion(rest);
  auto strict = StrictNewVersion(in);
  if (strict) (void)strict->IncPatch().String();
  if (v1) {
    Require(v1->Compare(*v1) == 0);
    Require(v1->IncMajor().GreaterThan(*v1) || v1->Major() == UINT64_MAX);
  }
  if (v1 && v2) Require(v1->Compare(*v2) == -v2->Compare(*v1));

  auto c = NewConstraint(first);
  if (!c) {
    Require(!c.error().Text().empty());
    return 0;
  }
  (void)c->String();
  static const Version kFixed[] = {*NewVersion("0.0.0"), *NewVersion("1.2.3"),
                                   *NewVersion("1.2.3-beta.1"), *NewVersion("2.0.0-0"),
                                   *NewVersion("v10.20.30+build")};
  for (const Version& v : kFixed) Exercise(*c, v);
  if (v2) Exercise(*c, *v2);
  return 0;
}
