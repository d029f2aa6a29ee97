// Differential tests against the answers of the Go semver library, recorded by
// tests/reference/regen-semver.sh in tests/reference/golden/semver/. Those come from Debian's
// semver 3.2.0; where 3.3.0 (the version Helm 3.16 is built with) answers otherwise, the row of
// overrides.jsonl (tests/reference/regen-helm316-overrides.sh) replaces the golden row.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/semver/constraints.h"
#include "platform/semver/version.h"
#include "support/golden.h"

namespace zarn::semver {
namespace {

using nlohmann::json;

// Runs `answer` on every row of one golden file (with the semver 3.3.0 overrides put in) and
// compares the whole row.
void ExpectRows(const std::string& name, const std::function<json(const json& row)>& answer) {
  zarn::testing::GoldenSpec spec;
  spec.golden = "tests/reference/golden/semver/" + name;
  spec.overrides = "tests/reference/golden/semver/overrides.jsonl";
  spec.regen = "tests/reference/regen-semver.sh";
  auto result = zarn::testing::RunRowGolden(spec, answer);
  EXPECT_GT(result.rows, 0u) << name;
}

// The fields the reference prints for a parse; Go leaves out empty texts of some of them.
json ParsedJson(const Result<Version>& v) {
  json j = json::object();
  if (!v) {
    j["error"] = v.error().Text();
    j["major"] = 0;
    j["minor"] = 0;
    j["patch"] = 0;
    j["prerelease"] = "";
    j["metadata"] = "";
    return j;
  }
  j["string"] = v->String();
  if (!v->Original().empty()) j["original"] = v->Original();
  j["major"] = v->Major();
  j["minor"] = v->Minor();
  j["patch"] = v->Patch();
  j["prerelease"] = v->Prerelease();
  j["metadata"] = v->Metadata();
  j["incMajor"] = v->IncMajor().Original();
  j["incMinor"] = v->IncMinor().Original();
  j["incPatch"] = v->IncPatch().Original();
  return j;
}

TEST(SemverGoldenTest, ParsesVersionsLikeTheReference) {
  ExpectRows("versions.jsonl", [](const json& row) -> json {
    const std::string in = row["input"];
    return {{"input", in},
            {"new", ParsedJson(NewVersion(in))},
            {"strict", ParsedJson(StrictNewVersion(in))}};
  });
}

TEST(SemverGoldenTest, ComparesVersionsLikeTheReference) {
  ExpectRows("compare.jsonl", [](const json& row) -> json {
    const std::string a = row["a"], b = row["b"];
    auto va = NewVersion(a), vb = NewVersion(b);
    if (!(va && vb)) {
      ADD_FAILURE() << "cannot parse " << a << " / " << b;
      return nullptr;
    }
    return {{"a", a}, {"b", b}, {"compare", va->Compare(*vb)}};
  });
}

// constraints.jsonl: chosen forms and traps; ranges.jsonl: generated texts full of hyphen ranges,
// where the error texts show where each range was substituted.
TEST(SemverGoldenTest, ParsesConstraintsLikeTheReference) {
  for (const std::string name : {"constraints.jsonl", "ranges.jsonl"}) {
    ExpectRows(name, [](const json& row) -> json {
      const std::string in = row["input"];
      auto c = NewConstraint(in);
      json j = {{"input", in}};
      if (c) {
        j["string"] = c->String();
      } else {
        j["error"] = c.error().Text();
      }
      return j;
    });
  }
}

TEST(SemverGoldenTest, ChecksConstraintsLikeTheReference) {
  ExpectRows("check.jsonl", [](const json& row) -> json {
    const std::string cs = row["constraint"], vs = row["version"];
    auto c = NewConstraint(cs);
    auto v = NewVersion(vs);
    if (!(c && v)) {
      ADD_FAILURE() << "cannot parse " << cs << " / " << vs;
      return nullptr;
    }
    Constraints::Validation val = c->Validate(*v);
    json j = {{"constraint", cs}, {"version", vs}, {"check", c->Check(*v)}, {"validate", val.ok}};
    if (!val.reasons.empty()) j["reasons"] = val.reasons;
    return j;
  });
}

// Long texts: thousands of alternatives or comparisons, long numbers and identifiers. The
// results are compared by length, head and tail, as recorded.
TEST(SemverGoldenTest, HandlesLongTextsLikeTheReference) {
  const std::vector<std::string> checks = {"1.0.0",      "1.5.0", "2.0.0",
                                           "1.0.0-rc.1", "3.0.0", "1.2.3-beta.1"};
  ExpectRows("big.jsonl", [&](const json& row) -> json {
    std::string text = row["prefix"];
    const std::string unit = row["unit"];
    for (int i = 0; i < row["count"].get<int>(); i++) text += unit;
    text += row["tail"].get<std::string>();
    json j = {{"kind", row["kind"]},
              {"prefix", row["prefix"]},
              {"unit", row["unit"]},
              {"count", row["count"]},
              {"tail", row["tail"]}};
    std::string out;
    if (row["kind"] == "constraint") {
      auto c = NewConstraint(text);
      j["error"] = !c;
      if (c) {
        out = c->String();
        json results = json::object();
        for (const std::string& s : checks) results[s] = c->Check(*NewVersion(s));
        j["checks"] = results;
      } else {
        out = c.error().Text();
      }
    } else {
      auto v = NewVersion(text);
      j["error"] = !v;
      out = v ? v->String() : v.error().Text();
    }
    constexpr size_t kEdge = 120;
    j["textLength"] = out.size();
    if (out.size() <= 2 * kEdge) {
      j["textHead"] = out;
      j["textTail"] = "";
    } else {
      j["textHead"] = out.substr(0, kEdge);
      j["textTail"] = out.substr(out.size() - kEdge);
    }
    return j;
  });
}

}  // namespace
}  // namespace zarn::semver
