#include "platform/semver/constraints.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <utility>

#include <re2/re2.h>

namespace zarn::semver {
namespace {

using Comparator = Constraints::Comparator;
using Op = Comparator::Op;

// The grammar is defined by regular expressions with leftmost-first (Perl-like) alternation, and
// how a text splits into comparisons depends on the order in which alternatives are preferred
// (in "=>1.0" the operators "=" and "" are tried, and fail, before "=>"). RE2 has exactly those
// matching semantics, so the expressions below are used as they are rather than re-derived into a
// hand parser.

// Operators in their order of preference; the empty alternative stands for a bare version.
constexpr std::string_view kOps = R"(=||!=|>|<|>=|=>|<=|=<|~|~>|\^)";
// A version in a comparison: like a lenient version, but each number may be x, X or * (the class
// also admits '|', which then fails as a version later). Nine capturing groups.
constexpr std::string_view kVer = R"(v?([0-9|x|X|\*]+)(\.[0-9|x|X|\*]+)?(\.[0-9|x|X|\*]+)?)"
                                  R"((-([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)"
                                  R"((\+([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)";
constexpr int kVerGroups = 9;

RE2::Options PatternOptions() {
  RE2::Options o;
  // The grammar is ASCII: bytes outside it never match, whatever their encoding.
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

struct Patterns {
  Patterns()
      : comparison(fmt::format(R"(^\s*({})\s*({})\s*$)", kOps, kVer), PatternOptions()),
        range(fmt::format(R"(\s*({})\s+-\s+({})\s*)", kVer, kVer), PatternOptions()),
        find(fmt::format(R"(({})\s*({}))", kOps, kVer), PatternOptions()),
        alternative(fmt::format(R"(^(\s*({})\s*({})\s*)((?:\s+|,\s*)({})\s*({})\s*)*$)", kOps, kVer,
                                kOps, kVer),
                    PatternOptions()) {}

  RE2 comparison;   // one comparison alone: 1 operator, 2 version, 3-5 numbers, 6 "-pre"
  RE2 range;        // "A - B": 1 and 1 + kVerGroups + 1 are A and B
  RE2 find;         // one comparison inside an alternative
  RE2 alternative;  // a whole alternative
};

const Patterns& GetPatterns() {
  static const Patterns p;
  assert(p.comparison.ok() && p.range.ok() && p.find.ok() && p.alternative.ok());
  return p;
}

std::string_view View(const re2::StringPiece& sp) { return {sp.data(), sp.size()}; }

bool IsWildcard(std::string_view s) { return s == "x" || s == "X" || s == "*"; }

std::string_view WithoutDot(std::string_view s) {
  if (!s.empty() && s[0] == '.') s.remove_prefix(1);
  return s;
}

struct OpSpelling {
  std::string_view text;
  Op op;
};
constexpr std::array<OpSpelling, 12> kOpSpellings = {{
    {"", Op::kTildeOrEqual},
    {"=", Op::kTildeOrEqual},
    {"!=", Op::kNotEqual},
    {">", Op::kGreater},
    {"<", Op::kLess},
    {">=", Op::kGreaterEqual},
    {"=>", Op::kGreaterEqual},
    {"<=", Op::kLessEqual},
    {"=<", Op::kLessEqual},
    {"~", Op::kTilde},
    {"~>", Op::kTilde},
    {"^", Op::kCaret},
}};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A '-' with white space on both sides: the mark of a range.
bool IsRangeDash(std::string_view s, size_t i) {
  return i >= 1 && i + 1 < s.size() && s[i] == '-' && IsSpace(s[i - 1]) && IsSpace(s[i + 1]);
}

// Applies each edit as "replace the first occurrence of `from` in the text so far". Kept as the
// plain definition to check the indexed version against in debug builds.
[[maybe_unused]] std::string SubstituteFirstPlain(
    std::string_view in, const std::vector<std::pair<std::string_view, std::string>>& edits) {
  std::string out(in);
  for (const auto& [from, to] : edits) {
    if (size_t at = out.find(from); at != std::string::npos) out.replace(at, from.size(), to);
  }
  return out;
}

// The same for range edits, without rescanning the whole text for every edit: each `from` is a
// range match, with exactly one range dash, and each `to` (">= A, <= B ") has none. So every
// occurrence of `from` lines its dash up with a range dash of the text, and keeping the dash
// positions lets each search try those few places in order instead of every byte. A replacement
// removes the dashes it covers and can make one where it ends: its trailing space turns a '-'
// that follows it (as in "1 - 2- 3") into a range dash, which a later edit may then hit first.
std::string SubstituteFirst(std::string_view in,
                            const std::vector<std::pair<std::string_view, std::string>>& edits) {
  std::string out(in);
  std::vector<size_t> dashes;  // ascending positions in `out`
  for (size_t i = 0; i < out.size(); i++) {
    if (IsRangeDash(out, i)) dashes.push_back(i);
  }
  for (const auto& [from, to] : edits) {
    size_t offset = 0;
    while (offset < from.size() && !IsRangeDash(from, offset)) offset++;
    if (offset == from.size()) return SubstituteFirstPlain(in, edits);  // not a range match
    size_t at = std::string::npos;
    for (size_t d : dashes) {
      if (d >= offset && out.compare(d - offset, from.size(), from) == 0) {
        at = d - offset;
        break;
      }
    }
    if (at == std::string::npos) continue;
    out.replace(at, from.size(), to);
    // Dashes whose neighbourhood touched the replaced text are gone; later ones move.
    const size_t end = at + from.size();
    auto first = std::lower_bound(dashes.begin(), dashes.end(), at == 0 ? 0 : at - 1);
    auto last = std::upper_bound(first, dashes.end(), end);
    const ptrdiff_t shift = static_cast<ptrdiff_t>(to.size()) - static_cast<ptrdiff_t>(from.size());
    for (auto it = last; it != dashes.end(); ++it) *it = static_cast<size_t>(*it + shift);
    // Rescan the replaced text and the byte on each side of it.
    std::vector<size_t> fresh;
    for (size_t i = at == 0 ? 0 : at - 1; i <= at + to.size() && i < out.size(); i++) {
      if (IsRangeDash(out, i)) fresh.push_back(i);
    }
    auto pos = dashes.erase(first, last);
    dashes.insert(pos, fresh.begin(), fresh.end());
  }
  return out;
}

// "A - B" becomes ">= A, <= B " (the space keeps the upper bound apart from a comparison that
// follows the range, as in "1 - 2 <=2"). The ranges are found in the original text and each is then
// substituted at the first place where its text occurs in the text rewritten so far, which is not
// always where it was found; the parsed result (and error texts) depend on that.
std::string RewriteRanges(std::string_view in) {
  const RE2& re = GetPatterns().range;
  constexpr int kGroups = 2 * kVerGroups + 3;
  std::vector<std::pair<std::string_view, std::string>> edits;
  re2::StringPiece text(in.data(), in.size());
  re2::StringPiece m[kGroups];
  size_t pos = 0;
  while (pos <= in.size() && re.Match(text, pos, in.size(), RE2::UNANCHORED, m, kGroups)) {
    edits.emplace_back(View(m[0]),
                       fmt::format(">= {}, <= {} ", View(m[1]), View(m[1 + kVerGroups + 1])));
    size_t end = static_cast<size_t>(m[0].data() - in.data()) + m[0].size();
    pos = m[0].empty() ? end + 1 : end;
  }
  if (edits.empty()) return std::string(in);
  std::string out = SubstituteFirst(in, edits);
  assert(out == SubstituteFirstPlain(in, edits));
  return out;
}

Result<Comparator> ParseComparator(std::string_view s) {
  Comparator c;
  if (s.empty()) {
    // Reached only for an empty alternative that passed validation, which the grammar rules out;
    // it would mean "any release".
    c.con = *StrictNewVersion("0.0.0");
    c.op_text = kOpSpellings[0].text;
    c.dirty = true;
    return c;
  }
  constexpr int kGroups = 7;
  re2::StringPiece m[kGroups];
  if (!GetPatterns().comparison.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(),
                                      RE2::UNANCHORED, m, kGroups)) {
    return std::unexpected(Errorf("improper constraint: {}", s));
  }
  const std::string_view op = View(m[1]);
  for (const OpSpelling& spelling : kOpSpellings) {
    if (spelling.text == op) {
      c.op = spelling.op;
      c.op_text = spelling.text;
      break;
    }
  }
  c.orig = View(m[2]);
  const std::string_view major = View(m[3]), minor = View(m[4]), patch = View(m[5]);
  const std::string_view pre = View(m[6]);  // with its '-'
  std::string ver;
  if (IsWildcard(major) || major.empty()) {
    ver = fmt::format("0.0.0{}", pre);
    c.dirty = true;
  } else if (IsWildcard(WithoutDot(minor)) || minor.empty()) {
    ver = fmt::format("{}.0.0{}", major, pre);
    c.dirty = c.minor_dirty = true;
  } else if (IsWildcard(WithoutDot(patch)) || patch.empty()) {
    ver = fmt::format("{}{}.0{}", major, minor, pre);
    c.dirty = c.patch_dirty = true;
  } else {
    ver = c.orig;
  }
  auto con = NewVersion(ver);
  if (!con) return std::unexpected(PlainError("constraint Parser Error"));
  c.con = std::move(*con);
  return c;
}

// Whether v satisfies one comparison; when it does not and why is given, *why gets the reason.
class Matcher {
 public:
  Matcher(const Comparator& c, const Version& v, std::string* why) : c_(c), v_(v), why_(why) {}

  static std::string PrereleaseReason(const Version& v) {
    return v.String() +
           " is a prerelease version and the constraint is only looking for release versions";
  }

  bool Run() const {
    switch (c_.op) {
      case Op::kTildeOrEqual:
        return TildeOrEqual();
      case Op::kNotEqual:
        return NotEqual();
      case Op::kGreater:
        return Greater();
      case Op::kLess:
        return Less();
      case Op::kGreaterEqual:
        return GreaterEqual();
      case Op::kLessEqual:
        return LessEqual();
      case Op::kTilde:
        return Tilde();
      case Op::kCaret:
        return Caret();
    }
    return false;
  }

 private:
  bool Fail(std::string_view middle, std::string_view tail = {}) const {
    if (why_ != nullptr) {
      *why_ = v_.String();
      *why_ += middle;
      *why_ += c_.orig;
      *why_ += tail;
    }
    return false;
  }

  // A pre-release version is out unless the comparison names a pre-release itself.
  bool PrereleaseExcluded() const {
    return !v_.Prerelease().empty() && c_.con.Prerelease().empty();
  }
  bool FailPrerelease() const {
    if (why_ != nullptr) *why_ = PrereleaseReason(v_);
    return false;
  }

  bool NotEqual() const {
    const Version& con = c_.con;
    if (c_.dirty) {
      if (PrereleaseExcluded()) return FailPrerelease();
      if (con.Major() != v_.Major()) return true;
      if (con.Minor() != v_.Minor() && !c_.minor_dirty) return true;
      if (c_.minor_dirty) return Fail(" is equal to ");
      if (con.Patch() != v_.Patch() && !c_.patch_dirty) return true;
      if (c_.patch_dirty) {
        // Same numbers up to the patch wildcard: only pre-release parts can still differ.
        if ((!v_.Prerelease().empty() || !con.Prerelease().empty()) &&
            ComparePrerelease(v_.Prerelease(), con.Prerelease()) != 0) {
          return true;
        }
        return Fail(" is equal to ");
      }
    }
    if (v_.Equal(con)) return Fail(" is equal to ");
    return true;
  }

  bool Greater() const {
    if (PrereleaseExcluded()) return FailPrerelease();
    const Version& con = c_.con;
    if (c_.dirty) {
      if (v_.Major() > con.Major()) return true;
      if (v_.Major() < con.Major()) return Fail(" is less than or equal to ");
      // >1 wants 2 or more, >1.2 wants 1.3 or more.
      if (c_.minor_dirty) return Fail(" is less than or equal to ");
      if (c_.patch_dirty) {
        return v_.Minor() > con.Minor() ? true : Fail(" is less than or equal to ");
      }
    }
    return v_.Compare(con) > 0 ? true : Fail(" is less than or equal to ");
  }

  bool Less() const {
    if (PrereleaseExcluded()) return FailPrerelease();
    return v_.Compare(c_.con) < 0 ? true : Fail(" is greater than or equal to ");
  }

  bool GreaterEqual() const {
    if (PrereleaseExcluded()) return FailPrerelease();
    return v_.Compare(c_.con) >= 0 ? true : Fail(" is less than ");
  }

  bool LessEqual() const {
    if (PrereleaseExcluded()) return FailPrerelease();
    const Version& con = c_.con;
    if (!c_.dirty) return v_.Compare(con) <= 0 ? true : Fail(" is greater than ");
    // <=1 admits all of 1.x, <=1.2 all of 1.2.x.
    if (v_.Major() > con.Major()) return Fail(" is greater than ");
    if (v_.Major() == con.Major() && v_.Minor() > con.Minor() && !c_.minor_dirty) {
      return Fail(" is greater than ");
    }
    return true;
  }

  bool Tilde() const {
    if (PrereleaseExcluded()) return FailPrerelease();
    const Version& con = c_.con;
    if (v_.LessThan(con)) return Fail(" is less than ");
    // ~0.0.0 (also ~*) admits everything from 0.0.0 on.
    if (con.Major() == 0 && con.Minor() == 0 && con.Patch() == 0 && !c_.minor_dirty &&
        !c_.patch_dirty) {
      return true;
    }
    if (v_.Major() != con.Major()) return Fail(" does not have same major version as ");
    if (v_.Minor() != con.Minor() && !c_.minor_dirty) {
      return Fail(" does not have same major and minor version as ");
    }
    return true;
  }

  // A bare or "=" comparison with a wildcard or missing number is a tilde range.
  bool TildeOrEqual() const {
    if (PrereleaseExcluded()) return FailPrerelease();
    if (c_.dirty) return Tilde();
    return v_.Equal(c_.con) ? true : Fail(" is not equal to ");
  }

  bool Caret() const {
    if (PrereleaseExcluded()) return FailPrerelease();
    const Version& con = c_.con;
    if (v_.LessThan(con)) return Fail(" is less than ");
    // ^1.2.3 and ^1 keep the major number.
    if (con.Major() > 0 || c_.minor_dirty) {
      return v_.Major() == con.Major() ? true : Fail(" does not have same major version as ");
    }
    if (v_.Major() > 0) return Fail(" does not have same major version as ");
    // ^0.2.3 and ^0.0 keep the minor number.
    if (con.Minor() > 0 || c_.patch_dirty) {
      return v_.Minor() == con.Minor()
                 ? true
                 : Fail(" does not have same minor version as ",
                        ". Expected minor versions to match when constraint major version is 0");
    }
    if (v_.Minor() > 0) return Fail(" does not have same minor version as ");
    // ^0.0.3 is 0.0.3 alone.
    return con.Patch() == v_.Patch()
               ? true
               : Fail(" does not equal ",
                      ". Expect version and constraint to equal when major and minor versions "
                      "are 0");
  }

  const Comparator& c_;
  const Version& v_;
  std::string* why_;
};

}  // namespace

Result<Constraints> NewConstraint(std::string_view text) {
  if (text.size() > kMaxConstraintLength) {
    return std::unexpected(
        Errorf("constraint too long: {} bytes (limit {})", text.size(), kMaxConstraintLength));
  }
  const Patterns& patterns = GetPatterns();
  const std::string rewritten = RewriteRanges(text);
  const std::string_view all = rewritten;
  Constraints out;
  size_t start = 0;
  for (;;) {
    size_t bar = all.find("||", start);
    std::string_view alt = all.substr(start, bar == std::string_view::npos ? bar : bar - start);
    const re2::StringPiece alt_sp(alt.data(), alt.size());
    if (!patterns.alternative.Match(alt_sp, 0, alt.size(), RE2::UNANCHORED, nullptr, 0)) {
      return std::unexpected(Errorf("improper constraint: {}", alt));
    }
    const size_t first = out.comparators_.size();
    re2::StringPiece m;
    size_t pos = 0;
    while (pos <= alt.size() &&
           patterns.find.Match(alt_sp, pos, alt.size(), RE2::UNANCHORED, &m, 1)) {
      ZARN_ASSIGN_OR_RETURN(Comparator c, ParseComparator(View(m)));
      out.comparators_.push_back(std::move(c));
      size_t end = static_cast<size_t>(m.data() - alt.data()) + m.size();
      pos = m.empty() ? end + 1 : end;
    }
    if (out.comparators_.size() == first) {
      ZARN_ASSIGN_OR_RETURN(Comparator c, ParseComparator(alt));
      out.comparators_.push_back(std::move(c));
    }
    out.ends_.push_back(out.comparators_.size());
    if (bar == std::string_view::npos) break;
    start = bar + 2;
  }
  return out;
}

bool Constraints::Check(const Version& v) const {
  size_t begin = 0;
  for (size_t end : ends_) {
    bool all = true;
    for (size_t i = begin; i < end && all; i++) {
      all = Matcher(comparators_[i], v, nullptr).Run();
    }
    if (all) return true;
    begin = end;
  }
  return false;
}

Constraints::Validation Constraints::Validate(const Version& v) const {
  Validation result;
  bool prerelease_told = false;
  size_t begin = 0;
  for (size_t end : ends_) {
    bool all = true;
    for (size_t i = begin; i < end; i++) {
      const Comparator& c = comparators_[i];
      if (c.con.Prerelease().empty() && !v.Prerelease().empty()) {
        // Said once, however many comparisons exclude the pre-release.
        if (!prerelease_told) {
          result.reasons.push_back(Matcher::PrereleaseReason(v));
          prerelease_told = true;
        }
        all = false;
        continue;
      }
      std::string why;
      if (!Matcher(c, v, &why).Run()) {
        result.reasons.push_back(std::move(why));
        all = false;
      }
    }
    if (all) return Validation{.ok = true, .reasons = {}};
    begin = end;
  }
  return result;
}

std::string Constraints::String() const {
  std::string out;
  size_t begin = 0;
  for (size_t k = 0; k < ends_.size(); k++) {
    if (k > 0) out += " || ";
    for (size_t i = begin; i < ends_[k]; i++) {
      if (i > begin) out += ' ';
      out += comparators_[i].op_text;
      out += comparators_[i].orig;
    }
    begin = ends_[k];
  }
  return out;
}

}  // namespace zarn::semver
