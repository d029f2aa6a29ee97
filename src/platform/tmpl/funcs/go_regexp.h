#pragma once

// Go's regexp package on top of RE2 (the same syntax and leftmost-first semantics): Compile
// with Go's error texts, and the operations Sprig uses with Go's rules for empty matches,
// replacement templates ($1, ${name}, $$) and Split.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace zarn::tmpl::funcs {

class GoRegexp {
 public:
  // regexp.Compile. Errors read "error parsing regexp: missing closing ): `(a`". Compiled
  // expressions are cached per thread.
  static Result<std::shared_ptr<const GoRegexp>> Compile(std::string_view expr);
  // The text of regexp.MustCompile's panic for a bad expression.
  static std::string MustCompileMessage(std::string_view expr, const Error& err);

  bool MatchString(std::string_view s) const;
  // The leftmost match, or "" when there is none.
  std::string FindString(std::string_view s) const;
  // Successive non-overlapping matches; n < 0 means all.
  std::vector<std::string> FindAllString(std::string_view s, long long n) const;
  std::string ReplaceAllString(std::string_view src, std::string_view repl) const;
  std::string ReplaceAllLiteralString(std::string_view src, std::string_view repl) const;
  std::vector<std::string> Split(std::string_view s, long long n) const;

  ~GoRegexp();
  GoRegexp(const GoRegexp&) = delete;
  GoRegexp& operator=(const GoRegexp&) = delete;

 private:
  GoRegexp() = default;

  // A text prepared for matching. Go reads each invalid UTF-8 byte as U+FFFD (which "." and
  // negated classes match); RE2 does not, so such texts are matched in a copy with the bytes
  // replaced, and positions are mapped back to the original.
  struct Input {
    std::string_view orig;
    std::string sanitized;
    std::vector<size_t> to_orig;  // sanitized offset -> original offset (when mapped)
    std::vector<size_t> to_san;   // original offset -> sanitized offset (when mapped)
    bool mapped = false;
  };
  static Input Prepare(std::string_view s);

  // Match positions in the original text (begin, end pairs, -1 for groups that did not take
  // part) of the leftmost match at or after pos; empty when none.
  std::vector<long long> Execute(const Input& in, size_t pos, int ngroups) const;
  std::vector<std::vector<long long>> AllMatches(const Input& in, long long n) const;
  std::string Expand(std::string_view tmpl, std::string_view src,
                     const std::vector<long long>& m) const;

  std::string expr_;
  std::unique_ptr<re2::RE2> re_;
  std::vector<std::string> names_;  // group names by index (0 is the whole match)
};

// regexp.QuoteMeta.
std::string QuoteMeta(std::string_view s);

}  // namespace zarn::tmpl::funcs
