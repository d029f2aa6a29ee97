/*
 * Exercises LabelSelector through its two entry points, Parse for selector text and FromJSON for
 * the matchLabels and matchExpressions form. Accepted selectors are printed back with String,
 * which gives one canonical spelling, and run through Matches against label sets. Refused ones are
 * checked by searching the error text for a fragment, so the wording around the fragment may
 * change.
 */
#include "platform/kube/label_selector.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zarn::kube {
namespace {

using Labels = std::map<std::string, std::string>;

TEST(LabelSelectorTest, ParsesMatchesAndPrints) {
  const Labels web = {{"app", "web"}, {"tier", "front"}, {"example.com/team", "a"}, {"n", "7"}};
  const Labels bare = {};
  struct Case {
    std::string text;
    std::string canonical;
    bool matches_web;
    bool matches_bare;
  };
  // Canonical form sorts requirements by key and the values inside a set, and drops spaces. In the
  // last row app, canary, tier is key order, so !canary moves ahead of tier!=backend, and
  // (web,api) prints as (api,web).
  std::vector<Case> cases = {
      {"", "", true, true},
      {"app=web", "app=web", true, false},
      {"app == web", "app=web", true, false},
      {"app!=api", "app!=api", true, true},  // a missing key passes !=
      {"app!=web", "app!=web", false, true},
      {"app in (api, web)", "app in (api,web)", true, false},
      {"app notin (web)", "app notin (web)", false, true},  // and notin
      {"tier", "tier", true, false},
      {"!canary", "!canary", true, true},
      {"!tier", "!tier", false, true},
      {"example.com/team=a,app", "app,example.com/team=a", true, false},
      {"tier=", "tier=", false, false},
      {"tier in ()", "tier in ()", false, false},  // the set {""}
      {"n>5", "n>5", true, false},
      {"n<5", "n<5", false, false},
      {"app in (web,api),tier!=backend,!canary", "app in (api,web),!canary,tier!=backend", true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto sel = LabelSelector::Parse(c.text);
    // ASSERT leaves the whole test at the first text that fails to parse, which also keeps the
    // dereferences below valid.
    ASSERT_TRUE(sel) << sel.error().Text();
    EXPECT_EQ(sel->String(), c.canonical);
    EXPECT_EQ(sel->Matches(web), c.matches_web);
    EXPECT_EQ(sel->Matches(bare), c.matches_bare);
  }
}

TEST(LabelSelectorTest, RefusesBadSelectors) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"-app=web", "invalid label key \"-app\""},
      {"app=we b", "invalid label value: \"we b\""},
      {"app in web", "expected: '('"},
      {"app in (a", "unbalanced '('"},
      {"app=web,", "expected: identifier"},
      {"Bad_Prefix/app=x", "invalid label key"},
      {"n>five", "must be an integer"},
      {"app ~ web", "expected: in, notin"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto sel = LabelSelector::Parse(text);
    // The streamed String() is evaluated only when the assertion fails, that is, when sel does
    // hold a selector.
    ASSERT_FALSE(sel) << sel->String();
    EXPECT_NE(sel.error().Text().find(want), std::string::npos) << sel.error().Text();
  }
}

TEST(LabelSelectorTest, WorkloadSelectorsFromJSON) {
  auto sel = LabelSelector::FromJSON(nlohmann::json::parse(R"({
    "matchLabels": {"app": "web"},
    "matchExpressions": [{"key": "tier", "operator": "In", "values": ["front", "edge"]},
                         {"key": "canary", "operator": "DoesNotExist"}]})"));
  ASSERT_TRUE(sel) << sel.error().Text();
  EXPECT_EQ(sel->String(), "app=web,!canary,tier in (edge,front)");
  EXPECT_TRUE(sel->Matches(nlohmann::json{{"app", "web"}, {"tier", "edge"}}));
  EXPECT_FALSE(sel->Matches(nlohmann::json{{"app", "web"}, {"tier", "edge"}, {"canary", "1"}}));

  // A null selector matches nothing, not even an empty label set, whereas the empty text in the
  // first table matches everything it is tried on.
  auto none = LabelSelector::FromJSON(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Matches(Labels{}));

  // In needs values, so leaving them out is an error and not an empty set.
  auto bad = LabelSelector::FromJSON(
      nlohmann::json::parse(R"({"matchExpressions": [{"key": "a", "operator": "In"}]})"));
  EXPECT_FALSE(bad);
  auto bad_op = LabelSelector::FromJSON(
      nlohmann::json::parse(R"({"matchExpressions": [{"key": "a", "operator": "Has"}]})"));
  ASSERT_FALSE(bad_op);
  EXPECT_NE(bad_op.error().Text().find("\"Has\" is not a valid"), std::string::npos);
}

}  // namespace
}  // namespace zarn::kube
