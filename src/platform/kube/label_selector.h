#pragma once

// Label selectors in the API server's text form ("app in (web,api),tier!=backend,!canary"):
// parsed, matched against an object's labels, and printed back in canonical form for the
// labelSelector query parameter. Also the structured form of workload specs (matchLabels and
// matchExpressions).

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zarn::kube {

enum class SelectorOp { kEquals, kNotEquals, kIn, kNotIn, kExists, kDoesNotExist, kGt, kLt };

struct Requirement {
  std::string key;
  SelectorOp op = SelectorOp::kExists;
  std::vector<std::string> values;  // sorted, unique

  bool Matches(const std::map<std::string, std::string>& labels) const;
};

class LabelSelector {
 public:
  LabelSelector() = default;  // matches everything
  explicit LabelSelector(std::vector<Requirement> reqs);

  // Parses the text form. Errors name the offending part, e.g.
  // `unable to parse requirement: found '(', expected: identifier` or
  // `invalid label key "-x": ...`.
  [[nodiscard]] static Result<LabelSelector> Parse(std::string_view text);
  // matchLabels and matchExpressions (In, NotIn, Exists, DoesNotExist) of a workload selector.
  // A null or missing selector matches nothing (Kubernetes' rule for workloads).
  [[nodiscard]] static Result<LabelSelector> FromJSON(const nlohmann::json& selector);

  bool Empty() const { return reqs_.empty() && !nothing_; }
  bool MatchesNothing() const { return nothing_; }
  bool Matches(const std::map<std::string, std::string>& labels) const;
  bool Matches(const nlohmann::json& labels_object) const;
  // Canonical text: requirements sorted by key, "k=v", "k!=v", "k in (a,b)", "k", "!k".
  std::string String() const;

 private:
  std::vector<Requirement> reqs_;
  bool nothing_ = false;
};

}  // namespace zarn::kube
