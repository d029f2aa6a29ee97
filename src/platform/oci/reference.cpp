/*
 * Turns image reference text into a Reference and back, in full and familiar forms. Text entering
 * through ParseNormalizedNamed is first split by SplitDockerDomain, which supplies the implied
 * domain and namespace, then joined again and handed to Parse, where the regular expressions
 * decide validity and cut out name, tag and digest. ParseNamed, ParseDockerRef and
 * NormalizeImageName build on that result and differ in how they treat tags and non-canonical
 * input. The regular expressions and sentinel errors are function-local statics, built on first
 * use and then only read, so concurrent calls can share them.
 */
#include "platform/oci/reference.h"

#include <locale.h>
#include <wctype.h>

#include <string>

#include <re2/re2.h>

#include "platform/golang/utf8.h"
#include "platform/oci/digest.h"

namespace zarn::oci {
namespace {

// The grammar as regular expressions. RE2 shares the leftmost-first submatch semantics of the
// expressions Docker's tools use, so the optional domain group splits a name the same way
// ("foo/bar" parsed as written has the domain "foo").
struct Grammar {
  // Members initialise in declaration order and later ones concatenate earlier ones, so a piece
  // must stay above those that use it.
  std::string alnum = "[a-z0-9]+";
  // Allows one dot, one or two underscores, or a run of dashes: "a--b" is a component, "a..b" and
  // "a___b" are not.
  std::string separator = "(?:[._]|__|[-]*)";
  std::string component = alnum + "(?:(?:" + separator + alnum + ")+)?";
  std::string domain_component = "(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])";
  std::string domain = domain_component + "(?:(?:\\." + domain_component + ")+)?(?::[0-9]+)?";
  std::string tag = "[\\w][\\w.-]{0,127}";
  std::string digest = "[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*[:][[:xdigit:]]{32,}";
  std::string path = component + "(?:(?:/" + component + ")+)?";
  std::string name = "(?:" + domain + "/)?" + path;
};

const Grammar& grammar() {
  static const Grammar g;
  return g;
}

// ^(name)(?::(tag))?(?:@(digest))?$
const RE2& ReferenceRegexp() {
  // The grammar pieces use only non-capturing groups, so the captures stay exactly name, tag and
  // digest, in the order MatchReference reads them.
  static const RE2 re("^(" + grammar().name + ")(?::(" + grammar().tag + "))?(?:@(" +
                      grammar().digest + "))?$");
  return re;
}

// ^(?:(domain)/)?(path)$
const RE2& AnchoredNameRegexp() {
  static const RE2 re("^(?:(" + grammar().domain + ")/)?(" + grammar().path + ")$");
  return re;
}

const RE2& AnchoredTagRegexp() {
  static const RE2 re("^" + grammar().tag + "$");
  return re;
}

const RE2& AnchoredIdentifierRegexp() {
  static const RE2 re("^[a-f0-9]{64}$");
  return re;
}

struct ReferenceMatch {
  std::string name, tag, digest;
};

bool MatchReference(std::string_view s, ReferenceMatch* m) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), ReferenceRegexp(), &m->name, &m->tag,
                        &m->digest);
}

// Unicode simple lower-casing of every rune, as Go's strings.ToLower does it: bytes that are not
// valid UTF-8 come out as U+FFFD.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // ASCII text needs no decoding or locale, so it returns here.
  if (ascii) {
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  // Created once and kept for the life of the process; if creation fails, runes outside ASCII pass
  // through unchanged.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  while (!s.empty()) {
    auto [r, width] = golang::DecodeRune(s);
    s.remove_prefix(width);
    char32_t lower = r;
    if (r < 0x80) {
      if (r >= 'A' && r <= 'Z') lower = r - 'A' + 'a';
    } else if (utf8 != static_cast<locale_t>(0)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8));
    }
    golang::AppendRune(out, lower);
  }
  return out;
}

std::string NameOf(std::string_view domain, std::string_view path) {
  if (domain.empty()) return std::string(path);
  std::string out(domain);
  out += '/';
  out += path;
  return out;
}

// Drops the default domain and the "library/" of a two-component official path.
void Familiarize(std::string_view domain, std::string_view path, std::string* out_domain,
                 std::string* out_path) {
  *out_domain = std::string(domain);
  *out_path = std::string(path);
  if (domain != kDefaultDomain) return;
  out_domain->clear();
  size_t slash = path.find('/');
  if (slash != std::string_view::npos && path.find('/', slash + 1) == std::string_view::npos &&
      path.substr(0, slash) == kOfficialRepoName) {
    *out_path = std::string(path.substr(slash + 1));
  }
}

// Tag goes before digest because the grammar accepts them only in that order.
std::string WithSuffixes(std::string name, const std::string& tag, const std::string& digest) {
  if (!tag.empty()) {
    name += ':';
    name += tag;
  }
  if (!digest.empty()) {
    name += '@';
    name += digest;
  }
  return name;
}

// Splits a familiar name into its domain and the rest, adding the default domain and the official
// namespace where they are implied.
void SplitDockerDomain(std::string_view name, std::string* domain, std::string* remainder) {
  // The name may still carry a tag or digest, which travels along in the remainder: "nginx:1.25"
  // becomes "docker.io" and "library/nginx:1.25".
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) {
    *domain = std::string(kDefaultDomain);
    *remainder = std::string(name);
  } else {
    std::string_view first = name.substr(0, slash);
    // "localhost:5000/app" yields the domain "localhost:5000", while "myorg/app" stays whole as a
    // path on the default domain.
    if (first.find_first_of(".:") == std::string_view::npos && first != "localhost") {
      *domain = std::string(kDefaultDomain);
      *remainder = std::string(name);
    } else {
      *domain = std::string(first);
      *remainder = std::string(name.substr(slash + 1));
    }
  }
  // Must precede the namespace check, so that "index.docker.io/nginx" also gains "library/".
  if (*domain == kLegacyDefaultDomain) *domain = std::string(kDefaultDomain);
  if (*domain == kDefaultDomain && remainder->find('/') == std::string::npos) {
    *remainder = std::string(kOfficialRepoName) + "/" + *remainder;
  }
}

}  // namespace

std::string Reference::Name() const { return NameOf(domain, path); }

std::string Reference::String() const { return WithSuffixes(Name(), tag, digest); }

std::string Reference::FamiliarName() const {
  std::string d, p;
  Familiarize(domain, path, &d, &p);
  return NameOf(d, p);
}

std::string Reference::FamiliarString() const { return WithSuffixes(FamiliarName(), tag, digest); }

const Error& ErrReferenceInvalidFormat() {
  static const Error err = PlainError("invalid reference format");
  return err;
}

const Error& ErrTagInvalidFormat() {
  static const Error err = PlainError("invalid tag format");
  return err;
}

const Error& ErrNameContainsUppercase() {
  static const Error err = PlainError("repository name must be lowercase");
  return err;
}

const Error& ErrNameEmpty() {
  static const Error err = PlainError("repository name must have at least one component");
  return err;
}

const Error& ErrNameTooLong() {
  static const Error err =
      Errorf("repository name must not be more than {} characters", kNameTotalLengthMax);
  return err;
}

const Error& ErrNameNotCanonical() {
  static const Error err = PlainError("repository name must be canonical");
  return err;
}

Result<Reference> Parse(std::string_view s) {
  ReferenceMatch m;
  if (!MatchReference(s, &m)) {
    // Reached only by direct callers: ParseNormalizedNamed turns empty input into
    // "docker.io/library/", which ends in the invalid format error.
    if (s.empty()) return std::unexpected(ErrNameEmpty());
    ReferenceMatch lower_match;
    // A second match on the lower-cased text tells a case mistake apart from text that is
    // malformed anyway.
    if (MatchReference(ToLower(s), &lower_match)) {
      return std::unexpected(ErrNameContainsUppercase());
    }
    return std::unexpected(ErrReferenceInvalidFormat());
  }
  // Counts the domain but not tag or digest. After normalisation "docker.io/library/" takes 18 of
  // the 255 bytes, leaving 237 for a bare name.
  if (m.name.size() > kNameTotalLengthMax) return std::unexpected(ErrNameTooLong());

  Reference ref;
  std::string domain, path;
  // A first component that fits the domain grammar is taken as the domain, so "foo/bar" gives
  // "foo"; "my_org/app" has none, since a domain allows no underscore.
  if (RE2::FullMatch(m.name, AnchoredNameRegexp(), &domain, &path)) {
    ref.domain = std::move(domain);
    ref.path = std::move(path);
  } else {
    ref.path = m.name;
  }
  ref.tag = std::move(m.tag);
  if (!m.digest.empty()) {
    // The grammar checks only the general shape, so this has to pass before the digest is stored.
    ZARN_TRY(ValidateDigest(m.digest));
    ref.digest = std::move(m.digest);
  }
  return ref;
}

Result<Reference> ParseNormalizedNamed(std::string_view s) {
  // Tested before splitting, because 64 hex digits would otherwise pass as a repository name under
  // "library/".
  if (RE2::FullMatch(re2::StringPiece(s.data(), s.size()), AnchoredIdentifierRegexp())) {
    return std::unexpected(
        Errorf("invalid repository name ({}), cannot specify 64-byte hexadecimal strings", s));
  }
  std::string domain, remainder;
  SplitDockerDomain(s, &domain, &remainder);
  std::string_view remote_name = remainder;
  // The domain and its port are already split off, so the first colon starts a tag or sits inside
  // a digest. Cutting there lets "nginx:RC1" keep its upper-case tag.
  if (size_t colon = remote_name.find(':'); colon != std::string_view::npos) {
    remote_name = remote_name.substr(0, colon);
  }
  if (ToLower(remote_name) != remote_name) {
    return std::unexpected(
        PlainError("invalid reference format: repository name must be lowercase"));
  }
  // The explicit domain keeps Parse from reading "myorg" in "myorg/app" as one.
  return Parse(domain + "/" + remainder);
}

Result<Reference> ParseNamed(std::string_view s) {
  ZARN_ASSIGN_OR_RETURN(Reference ref, ParseNormalizedNamed(s));
  // "docker.io/library/nginx" passes without a tag, as none is added here; "nginx" fails because
  // its normalised text differs.
  if (ref.String() != s) return std::unexpected(ErrNameNotCanonical());
  return ref;
}

Reference TagNameOnly(Reference ref) {
  if (ref.IsNameOnly()) ref.tag = std::string(kDefaultTag);
  return ref;
}

Result<Reference> WithTag(Reference ref, std::string_view tag) {
  if (!RE2::FullMatch(re2::StringPiece(tag.data(), tag.size()), AnchoredTagRegexp())) {
    return std::unexpected(ErrTagInvalidFormat());
  }
  // An existing digest is kept, so the result can carry both.
  ref.tag = std::string(tag);
  return ref;
}

Result<Reference> ParseDockerRef(std::string_view s) {
  ZARN_ASSIGN_OR_RETURN(Reference ref, ParseNormalizedNamed(s));
  // The digest wins over the tag; a reference with only a digest falls through and TagNameOnly
  // leaves it untouched.
  if (!ref.tag.empty() && !ref.digest.empty()) {
    ref.tag.clear();
    return ref;
  }
  return TagNameOnly(std::move(ref));
}

Result<std::string> NormalizeImageName(std::string_view image) {
  ZARN_ASSIGN_OR_RETURN(Reference ref, ParseNormalizedNamed(image));
  // Unlike ParseDockerRef, this keeps the tag when a digest is present too.
  return TagNameOnly(std::move(ref)).String();
}

}  // namespace zarn::oci
