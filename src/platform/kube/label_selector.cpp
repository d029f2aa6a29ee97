/*
 * Parses Kubernetes label selectors, from text or from JSON, and tests label sets against them.
 * Parse cuts the text at top-level commas and hands each piece to ParseRequirement; FromJSON
 * builds the same Requirement values from matchLabels and matchExpressions. A selector matches
 * when every requirement does, so one without requirements matches everything, while nothing_
 * marks one that matches nothing. Both parsers leave value lists sorted and free of repeats,
 * because Requirement::Matches does a binary search on them.
 */
#include "platform/kube/label_selector.h"

#include <algorithm>
#include <charconv>

namespace zarn::kube {

namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A qualified name's last part or a label value: up to 63 characters, alphanumerics and -_.
// inside, alphanumeric at both ends.
bool IsName(std::string_view s) {
  if (s.empty() || s.size() > 63 || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

bool IsDNSSubdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  // The bound is <= so that a trailing dot is seen: "example." moves start to 8, which is its
  // size, and the empty last part is refused. With < the loop would end there and accept it.
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty() || part.size() > 63 || part.front() == '-' || part.back() == '-') return false;
    for (char c : part) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// Splits at the first slash: "example.com/app" is checked as a subdomain and a name. A second
// slash lands in the name part, where IsName refuses it.
Result<void> CheckKey(std::string_view key) {
  size_t slash = key.find('/');
  bool ok = slash == std::string_view::npos
                ? IsName(key)
                : IsDNSSubdomain(key.substr(0, slash)) && IsName(key.substr(slash + 1));
  if (!ok) return std::unexpected(Errorf("invalid label key \"{}\"", key));
  return {};
}

Result<void> CheckValue(std::string_view v) {
  // An empty value is valid, so "env=" selects objects whose env label is the empty string.
  if (!v.empty() && !IsName(v)) return std::unexpected(Errorf("invalid label value: \"{}\"", v));
  return {};
}

// Handles one piece between top-level commas. The key ends at the first blank, operator character
// or opening parenthesis, and what follows decides the form: "env" tests for presence, "!env" for
// absence, "env != prod" compares, "env in (a, b)" tests a set. The word operators need a blank
// before them, as "envin" would all be key.
Result<Requirement> ParseRequirement(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::unexpected(PlainError("found '', expected: identifier"));
  Requirement r;
  if (text.front() == '!') {
    std::string_view key = Trim(text.substr(1));
    ZARN_TRY(CheckKey(key));
    r.key = std::string(key);
    r.op = SelectorOp::kDoesNotExist;
    return r;
  }
  size_t end = text.find_first_of(" \t=!<>(");
  std::string_view key = text.substr(0, end);
  ZARN_TRY(CheckKey(key));
  r.key = std::string(key);
  std::string_view rest = end == std::string_view::npos ? "" : Trim(text.substr(end));
  if (rest.empty()) {
    r.op = SelectorOp::kExists;
    return r;
  }
  auto single = [&](SelectorOp op, size_t len) -> Result<Requirement> {
    std::string_view v = Trim(rest.substr(len));
    ZARN_TRY(CheckValue(v));
    r.op = op;
    r.values = {std::string(v)};
    return r;
  };
  // "==" has to be tried before "=": otherwise "env==prod" would give the value "=prod", which
  // CheckValue refuses.
  if (rest.starts_with("==")) return single(SelectorOp::kEquals, 2);
  if (rest.starts_with("!=")) return single(SelectorOp::kNotEquals, 2);
  if (rest.starts_with("=")) return single(SelectorOp::kEquals, 1);
  if (rest.starts_with(">") || rest.starts_with("<")) {
    std::string_view v = Trim(rest.substr(1));
    long long n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole text must be consumed, so "5x" is refused, as is a number that does not fit a long
    // long.
    if (ec != std::errc() || p != v.data() + v.size()) {
      return std::unexpected(Errorf("for 'Gt', 'Lt' operators, the value must be an integer"));
    }
    r.op = rest.front() == '>' ? SelectorOp::kGt : SelectorOp::kLt;
    r.values = {std::string(v)};
    return r;
  }
  std::string_view set;
  if (rest.starts_with("notin")) {
    r.op = SelectorOp::kNotIn;
    set = Trim(rest.substr(5));
  } else if (rest.starts_with("in")) {
    r.op = SelectorOp::kIn;
    set = Trim(rest.substr(2));
  } else {
    return std::unexpected(Errorf("found '{}', expected: in, notin, =, ==, !=, gt, lt", rest));
  }
  if (!set.starts_with("(") || !set.ends_with(")")) {
    return std::unexpected(Errorf("found '{}', expected: '('", set));
  }
  // One character cannot be both parentheses, so set has at least two here and size() - 2 cannot
  // wrap. "()" leaves an empty text, which the loop stores as one empty value.
  set = set.substr(1, set.size() - 2);
  size_t start = 0;
  while (true) {
    size_t comma = set.find(',', start);
    std::string_view v = Trim(set.substr(start, comma == set.npos ? set.npos : comma - start));
    ZARN_TRY(CheckValue(v));
    r.values.emplace_back(v);
    if (comma == set.npos) break;
    start = comma + 1;
  }
  std::sort(r.values.begin(), r.values.end());
  r.values.erase(std::unique(r.values.begin(), r.values.end()), r.values.end());
  return r;
}

}  // namespace

bool Requirement::Matches(const std::map<std::string, std::string>& labels) const {
  auto it = labels.find(key);
  bool has = it != labels.end();
  auto in_set = [&] { return has && std::binary_search(values.begin(), values.end(), it->second); };
  switch (op) {
    case SelectorOp::kEquals:
    case SelectorOp::kIn:
      return in_set();
    // Negates the whole lookup, so an object without the key satisfies both operators: "env !=
    // prod" matches labels that have no env.
    case SelectorOp::kNotEquals:
    case SelectorOp::kNotIn:
      return !in_set();
    case SelectorOp::kExists:
      return has;
    case SelectorOp::kDoesNotExist:
      return !has;
    case SelectorOp::kGt:
    case SelectorOp::kLt: {
      // A missing or non-integer label fails both comparisons, so > and < are not opposites. The
      // conversion of values[0] goes unchecked because ParseRequirement has already accepted it as
      // an integer.
      if (!has) return false;
      long long have = 0, want = 0;
      auto [p, ec] =
          std::from_chars(it->second.data(), it->second.data() + it->second.size(), have);
      if (ec != std::errc() || p != it->second.data() + it->second.size()) return false;
      std::from_chars(values[0].data(), values[0].data() + values[0].size(), want);
      return op == SelectorOp::kGt ? have > want : have < want;
    }
  }
  return false;
}

LabelSelector::LabelSelector(std::vector<Requirement> reqs) : reqs_(std::move(reqs)) {
  // Sorting by key lets String print the same order however the keys were ordered in the input;
  // the stable sort keeps the given order among equal keys.
  std::stable_sort(reqs_.begin(), reqs_.end(),
                   [](const Requirement& a, const Requirement& b) { return a.key < b.key; });
}

Result<LabelSelector> LabelSelector::Parse(std::string_view text) {
  std::vector<Requirement> reqs;
  if (Trim(text).empty()) return LabelSelector();
  // Commas inside a set belong to the set.
  size_t start = 0;
  int depth = 0;
  // Goes one step past the end, where a made-up comma closes the last piece. In "a in (x,y),b" the
  // comma at 7 has depth 1 and is passed over, the one at 10 ends the first piece, and i = 12 ends
  // "b". A trailing comma leaves an empty piece, which ParseRequirement refuses.
  for (size_t i = 0; i <= text.size(); ++i) {
    char c = i < text.size() ? text[i] : ',';
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      auto r = ParseRequirement(text.substr(start, i - start));
      if (!r) return std::unexpected(PlainWrap(r.error(), "unable to parse requirement"));
      reqs.push_back(std::move(*r));
      start = i + 1;
    }
  }
  // A nonzero depth also keeps the final comma from cutting, so without this check the tail of the
  // text would be dropped silently.
  if (depth != 0) return std::unexpected(Errorf("unable to parse requirement: unbalanced '('"));
  return LabelSelector(std::move(reqs));
}

Result<LabelSelector> LabelSelector::FromJSON(const nlohmann::json& selector) {
  LabelSelector out;
  // Null or any other non-object selects nothing, whereas an empty object falls through without
  // requirements and selects everything.
  if (!selector.is_object()) {
    out.nothing_ = true;
    return out;
  }
  std::vector<Requirement> reqs;
  if (auto it = selector.find("matchLabels"); it != selector.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return std::unexpected(Errorf("matchLabels[{}] is not a string", k));
      ZARN_TRY(CheckKey(k));
      ZARN_TRY(CheckValue(v.get<std::string>()));
      reqs.push_back({k, SelectorOp::kEquals, {v.get<std::string>()}});
    }
  }
  if (auto it = selector.find("matchExpressions"); it != selector.end() && it->is_array()) {
    for (const auto& e : *it) {
      Requirement r;
      r.key = e.value("key", "");
      ZARN_TRY(CheckKey(r.key));
      std::string op = e.value("operator", "");
      if (op == "In") {
        r.op = SelectorOp::kIn;
      } else if (op == "NotIn") {
        r.op = SelectorOp::kNotIn;
      } else if (op == "Exists") {
        r.op = SelectorOp::kExists;
      } else if (op == "DoesNotExist") {
        r.op = SelectorOp::kDoesNotExist;
      } else {
        return std::unexpected(Errorf("\"{}\" is not a valid label selector operator", op));
      }
      if (auto vs = e.find("values"); vs != e.end() && vs->is_array()) {
        for (const auto& v : *vs) r.values.push_back(v.is_string() ? v.get<std::string>() : "");
      }
      bool set_op = r.op == SelectorOp::kIn || r.op == SelectorOp::kNotIn;
      // True in both bad cases: In or NotIn without values (true == true), and Exists or
      // DoesNotExist with some (false == false).
      if (set_op == r.values.empty()) {
        return std::unexpected(
            Errorf("values of {} for key \"{}\" do not fit the operator", op, r.key));
      }
      std::sort(r.values.begin(), r.values.end());
      r.values.erase(std::unique(r.values.begin(), r.values.end()), r.values.end());
      reqs.push_back(std::move(r));
    }
  }
  return LabelSelector(std::move(reqs));
}

bool LabelSelector::Matches(const std::map<std::string, std::string>& labels) const {
  // Has to come first: reqs_ is empty in such a selector, and std::all_of over nothing is true.
  if (nothing_) return false;
  return std::all_of(reqs_.begin(), reqs_.end(),
                     [&](const Requirement& r) { return r.Matches(labels); });
}

// Entries whose value is not a string are dropped, and a non-object counts as having no labels, so
// "!env" still matches it.
bool LabelSelector::Matches(const nlohmann::json& labels_object) const {
  std::map<std::string, std::string> labels;
  if (labels_object.is_object()) {
    for (const auto& [k, v] : labels_object.items()) {
      if (v.is_string()) labels[k] = v.get<std::string>();
    }
  }
  return Matches(labels);
}

// Writes a normal form: "b==2,a in (y,x)" comes out as "a in (x,y),b=2", because keys and values
// were sorted earlier and both spellings of equality share kEquals.
std::string LabelSelector::String() const {
  std::string out;
  for (const Requirement& r : reqs_) {
    if (!out.empty()) out += ",";
    auto set = [&] {
      std::string s;
      for (const auto& v : r.values) s += (s.empty() ? "" : ",") + v;
      return s;
    };
    switch (r.op) {
      case SelectorOp::kEquals:
        out += r.key + "=" + r.values[0];
        break;
      case SelectorOp::kNotEquals:
        out += r.key + "!=" + r.values[0];
        break;
      case SelectorOp::kIn:
        out += r.key + " in (" + set() + ")";
        break;
      case SelectorOp::kNotIn:
        out += r.key + " notin (" + set() + ")";
        break;
      case SelectorOp::kExists:
        out += r.key;
        break;
      case SelectorOp::kDoesNotExist:
        out += "!" + r.key;
        break;
      case SelectorOp::kGt:
        out += r.key + ">" + r.values[0];
        break;
      case SelectorOp::kLt:
        out += r.key + "<" + r.values[0];
        break;
    }
  }
  return out;
}

}  // namespace zarn::kube
