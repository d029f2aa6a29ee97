/*
 * Turns ignore-file text into an ordered list of patterns and tests paths against it. Parse feeds
 * AddRule line by line and stops at the first bad rule; Ignore walks the list until one pattern
 * decides.
 */
#include "platform/helm/chart/ignore_rules.h"

#include "platform/golang/path.h"
#include "platform/golang/strings.h"

namespace zarn::helm {

Result<IgnoreRules> IgnoreRules::Parse(std::string_view text) {
  IgnoreRules rules;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    ZARN_TRY(rules.AddRule(line));
  }
  return rules;
}

// The rule is a valid glob, so the result can be dropped. Its '/' makes it match whole paths:
// "templates/.x" but not "templates/a/.x".
void IgnoreRules::AddDefaults() { (void)AddRule("templates/.?*"); }

Result<void> IgnoreRules::AddRule(std::string_view rule) {
  rule = golang::TrimSpace(rule);
  if (rule.empty() || rule.starts_with('#')) return {};
  if (rule.find("**") != std::string_view::npos) {
    return std::unexpected(PlainError("double-star (**) syntax is not supported"));
  }
  // The rule as written (with its '!' and trailing '/') must be a valid glob.
  ZARN_TRY(golang::PathMatch(rule, "abc"));
  Pattern p;
  if (rule.starts_with('!')) {
    p.negate = true;
    rule.remove_prefix(1);
  }
  // The trailing '/' goes before the search for other slashes, so "docs/" remains a base-name
  // pattern and matches a folder "a/docs".
  if (rule.ends_with('/')) {
    p.must_dir = true;
    rule.remove_suffix(1);
  }
  if (rule.starts_with('/')) {
    p.whole_path = true;
    rule.remove_prefix(1);
  } else {
    p.whole_path = rule.find('/') != std::string_view::npos;
  }
  p.glob = std::string(rule);
  patterns_.push_back(std::move(p));
  return {};
}

bool IgnoreRules::Ignore(std::string_view path, bool is_dir) const {
  if (path.empty() || path == "." || path == "./") return false;
  for (const Pattern& p : patterns_) {
    std::string name = p.whole_path ? std::string(path) : golang::PathBase(path);
    // A glob that fails to match at run time counts as no match.
    auto matched = golang::PathMatch(p.glob, name);
    bool match = matched.has_value() && *matched;
    // A negated rule can only ignore a path or pass it on to the next rule; it never brings back a
    // path that an earlier rule ignored.
    if (p.negate) {
      if (p.must_dir && !is_dir) return true;
      if (!match) return true;
      continue;
    }
    if (p.must_dir && !is_dir) continue;
    if (match) return true;
  }
  return false;
}

}  // namespace zarn::helm
