#pragma once

// Version constraints with the grammar, matching rules and texts of Go's Masterminds semver v3
// library (the constraint language of Helm chart dependencies, kubeVersion, repository lookups
// and the semverCompare template function).
//
// Grammar, briefly: alternatives separated by "||"; within one, comparisons separated by a comma
// or by white space, all of which must hold. A comparison is an operator (=, !=, >, <, >=, =>,
// <=, =<, ~, ~>, ^, or none for "=") and a version in which x, X or * may stand for a number and
// trailing numbers may be left out ("1.2" and "1.2.x" both mean any 1.2 patch); "A - B" is the
// range ">= A, <= B". The empty text is not a constraint.
//
// Pre-release rule: a version with a pre-release part satisfies a comparison only when the
// comparison's own version has a pre-release part (">=1.2.0-0" admits 1.3.0-rc.1, ">=1.2.0" does
// not), whatever the numbers say.
//
// Constraints are immutable values once parsed; Check and Validate are safe to call from many
// threads at once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/semver/version.h"

namespace zarn::semver {

// Longer constraint texts are refused ("constraint too long: ..."), which keeps parsing time and
// memory bounded on hostile input; real constraints are a few dozen bytes.
inline constexpr size_t kMaxConstraintLength = 64 * 1024;

class Constraints {
 public:
  // True when v satisfies every comparison of at least one alternative.
  bool Check(const Version& v) const;

  // Check, with the reasons when v does not satisfy the constraints: for every alternative, the
  // texts of its failed comparisons ("1.5.0 is greater than or equal to 1.4", ...), the
  // pre-release reason only once overall. `reasons` is empty when `ok`.
  struct Validation {
    bool ok = false;
    std::vector<std::string> reasons;
  };
  Validation Validate(const Version& v) const;

  // The comparisons as parsed: operator and version text as written, comparisons of one
  // alternative joined by " ", alternatives by " || "; ranges appear rewritten
  // ("1 - 2" gives ">=1 <=2").
  std::string String() const;

  // One comparison; public only so that the parser in the source file can build them.
  struct Comparator {
    enum class Op : uint8_t {
      kTildeOrEqual,  // "" and "="
      kNotEqual,
      kGreater,
      kLess,
      kGreaterEqual,  // ">=" and "=>"
      kLessEqual,     // "<=" and "=<"
      kTilde,         // "~" and "~>"
      kCaret,
    };
    Op op = Op::kTildeOrEqual;
    std::string_view op_text;  // the operator as written; points to a static literal
    std::string orig;          // the version as written
    Version con;               // the version compared against, wildcards zeroed
    bool dirty = false;        // some number was a wildcard or missing
    bool minor_dirty = false;  // ... from the minor number on
    bool patch_dirty = false;  // ... only the patch number
  };

 private:
  friend Result<Constraints> NewConstraint(std::string_view text);

  std::vector<Comparator> comparators_;
  // Alternative k holds comparators_[ends_[k-1], ends_[k]).
  std::vector<size_t> ends_;
};

// Parses a constraint. Errors (plain): "improper constraint: <text of the failing alternative or
// comparison>", "constraint Parser Error" when a comparison has the right shape but its version
// does not parse (for example "1x.2.3"), and "constraint too long: N bytes (limit 65536)".
[[nodiscard]] Result<Constraints> NewConstraint(std::string_view text);

}  // namespace zarn::semver
