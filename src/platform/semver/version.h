#pragma once

// Semantic versions with the parsing rules, texts and precedence of Go's Masterminds semver v3
// library, which Helm charts, chart repositories and templates rely on.
//
// Two parsers:
//   - NewVersion is lenient: an optional leading "v", a major number, then optionally ".minor"
//     and ".patch" (missing ones count as 0; leading zeros are accepted), then optionally
//     "-prerelease" and "+metadata" (dot-separated identifiers of ASCII letters, digits and "-";
//     a purely numeric pre-release identifier must not start with 0).
//   - StrictNewVersion wants exactly "major.minor.patch" without "v" or leading zeros.
// Both keep the text they were given (Original) and print a canonical form (String).
//
// Precedence (Compare): major, minor and patch numerically; a version with a pre-release sorts
// below the same version without one; pre-release identifiers compare one by one (numbers
// numerically and below words, words byte-wise, a missing identifier below a present one).
// Build metadata never takes part, so two versions may be Equal and differ in String().
//
// Versions are plain values: cheap to copy, immutable after parsing, safe to share.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::semver {

class Version {
 public:
  // The zero version 0.0.0 with an empty original text.
  Version() = default;

  uint64_t Major() const { return major_; }
  uint64_t Minor() const { return minor_; }
  uint64_t Patch() const { return patch_; }
  // The pre-release part without its "-", or "".
  const std::string& Prerelease() const { return pre_; }
  // The build-metadata part without its "+", or "".
  const std::string& Metadata() const { return metadata_; }
  // The text that was parsed, unchanged (for Inc* results: the new version, with the "v" of the
  // original kept).
  const std::string& Original() const { return original_; }

  // "major.minor.patch", then "-prerelease" and "+metadata" when present; never a leading "v".
  std::string String() const;

  // -1, 0 or 1 as this version is lower than, equal in precedence to, or higher than o.
  int Compare(const Version& o) const;
  bool LessThan(const Version& o) const { return Compare(o) < 0; }
  bool LessThanEqual(const Version& o) const { return Compare(o) <= 0; }
  bool GreaterThan(const Version& o) const { return Compare(o) > 0; }
  bool GreaterThanEqual(const Version& o) const { return Compare(o) >= 0; }
  // Equal in precedence: build metadata is ignored.
  bool Equal(const Version& o) const { return Compare(o) == 0; }

  // The next versions. All drop pre-release and metadata. IncPatch of a version that has a
  // pre-release keeps the patch number (1.2.3-rc.1 gives 1.2.3); otherwise the patch number
  // grows by one (1.2.3+build gives 1.2.4). IncMinor zeroes the patch number, IncMajor minor and
  // patch.
  Version IncPatch() const;
  Version IncMinor() const;
  Version IncMajor() const;

 private:
  friend Result<Version> NewVersion(std::string_view text);
  friend Result<Version> StrictNewVersion(std::string_view text);

  // Original() of an Inc* result: the old "v" prefix, if any, and the new String().
  void ResetOriginalFrom(const Version& old);

  uint64_t major_ = 0;
  uint64_t minor_ = 0;
  uint64_t patch_ = 0;
  std::string pre_;
  std::string metadata_;
  std::string original_;
};

// Lenient parse. Errors (plain, with these exact texts):
//   "Invalid Semantic Version" (ErrInvalidSemVer) when the text does not have the shape above,
//   "Version segment starts with 0" (ErrSegmentStartsZero) for a numeric pre-release identifier
//   with a leading zero, and "Error parsing version segment: strconv.ParseUint: parsing "N":
//   value out of range" for a number beyond 64 bits.
[[nodiscard]] Result<Version> NewVersion(std::string_view text);

// Strict parse. Errors: "Version string empty" (ErrEmptyString) for "", "Invalid Semantic
// Version" when there are not three dot-separated parts, "Invalid characters in version"
// (ErrInvalidCharacters) for anything but digits in the numbers, "Version segment starts with 0"
// for a leading zero, "Invalid Prerelease string" / "Invalid Metadata string" for bad
// characters there, and Go's strconv.ParseUint texts for empty or oversized numbers.
[[nodiscard]] Result<Version> StrictNewVersion(std::string_view text);

// Compares two pre-release parts (without their "-") as Compare does: -1, 0 or 1.
int ComparePrerelease(std::string_view a, std::string_view b);

// The sentinel errors above, comparable with Error::Is.
const Error& ErrInvalidSemVer();
const Error& ErrEmptyString();
const Error& ErrInvalidCharacters();
const Error& ErrSegmentStartsZero();
const Error& ErrInvalidMetadata();
const Error& ErrInvalidPrerelease();

}  // namespace zarn::semver
