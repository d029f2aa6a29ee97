#pragma once

// Docker image references: the grammar of `[domain/]path[:tag][@digest]`, the normalisation of
// familiar names (nginx → docker.io/library/nginx) and back, with the error texts that Docker's
// tools print.
//
// Grammar:
//   reference := name [ ":" tag ] [ "@" digest ]
//   name      := [ domain "/" ] component ( "/" component )*
//   domain    := domain-part ( "." domain-part )* [ ":" port-digits ]
//                (domain-part: letters, digits and inner dashes; IPv6 literals are not allowed)
//   component := [a-z0-9]+ ( ( "." | "_" | "__" | "-"* ) [a-z0-9]+ )*
//   tag       := [A-Za-z0-9_][A-Za-z0-9_.-]{0,127}
//   digest    := algorithm ":" hex{32,}   (then checked by ValidateDigest)
// The whole name (domain included, after normalisation) is at most 255 bytes.
//
// All functions are pure and thread-safe.

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::oci {

// The registry that familiar names live on, and its legacy alias.
inline constexpr std::string_view kDefaultDomain = "docker.io";
inline constexpr std::string_view kLegacyDefaultDomain = "index.docker.io";
// The namespace of official images on the default registry.
inline constexpr std::string_view kOfficialRepoName = "library";
// The tag that TagNameOnly adds.
inline constexpr std::string_view kDefaultTag = "latest";
inline constexpr size_t kNameTotalLengthMax = 255;

// A named reference. `domain` is empty only for references from Parse without a domain part;
// `tag` and `digest` are empty when absent.
struct Reference {
  std::string domain;
  std::string path;
  std::string tag;
  std::string digest;

  // domain "/" path, or path alone without a domain.
  std::string Name() const;
  // Name, then ":" tag when there is one, then "@" digest when there is one.
  std::string String() const;
  // The short forms users type: the default domain is dropped, and with it the `library/` of a
  // two-component official path (docker.io/library/nginx:1 → nginx:1).
  std::string FamiliarName() const;
  std::string FamiliarString() const;
  // True when the reference has neither tag nor digest.
  bool IsNameOnly() const { return tag.empty() && digest.empty(); }

  friend bool operator==(const Reference&, const Reference&) = default;
};

// Sentinel errors (compare with Error::Is).
const Error& ErrReferenceInvalidFormat();  // "invalid reference format"
const Error& ErrTagInvalidFormat();        // "invalid tag format"
const Error& ErrNameContainsUppercase();   // "repository name must be lowercase"
const Error& ErrNameEmpty();               // "repository name must have at least one component"
const Error& ErrNameTooLong();             // "repository name must not be more than 255 characters"
const Error& ErrNameNotCanonical();        // "repository name must be canonical"

// Parses a reference as written, without normalisation ("nginx" keeps an empty domain and the
// path "nginx"). Errors: the sentinels above, or a digest error of ValidateDigest.
[[nodiscard]] Result<Reference> Parse(std::string_view s);

// Parses a reference in its familiar or full form and normalises it: the first component is a
// domain only if it contains "." or ":" or is "localhost", otherwise the default domain is put in
// front; the legacy domain becomes the default one; a one-component path on the default domain
// gets "library/". Errors: those of Parse, and
//   "invalid reference format: repository name must be lowercase" for upper case in the path,
//   "invalid repository name (<s>), cannot specify 64-byte hexadecimal strings" for an image id.
[[nodiscard]] Result<Reference> ParseNormalizedNamed(std::string_view s);

// Like ParseNormalizedNamed, but the text must already be in the full normalised form, else
// ErrNameNotCanonical.
[[nodiscard]] Result<Reference> ParseNamed(std::string_view s);

// Adds the tag "latest" to a reference that has neither tag nor digest.
Reference TagNameOnly(Reference ref);

// Replaces the tag. Error: ErrTagInvalidFormat when the tag does not follow the grammar.
[[nodiscard]] Result<Reference> WithTag(Reference ref, std::string_view tag);

// The reference a Docker daemon stores: normalised, "latest" added when there is neither tag nor
// digest, and the tag dropped when there is also a digest.
[[nodiscard]] Result<Reference> ParseDockerRef(std::string_view s);

// The full normalised text of an image reference as it appears in a Kubernetes manifest:
// ParseNormalizedNamed, then TagNameOnly (nginx → docker.io/library/nginx:latest). The error is
// the parser's plain technical error.
[[nodiscard]] Result<std::string> NormalizeImageName(std::string_view image);

}  // namespace zarn::oci
