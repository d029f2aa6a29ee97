// Differential tests against the answers of the Go semver library, recorded by
// tests/reference/regen-semver.sh in tests/reference/golden/semver/. Those come from Debian's
// semver 3.2.0; where 3.3.0 (the version Helm 3.16 is built with) answers otherwise, the row of
// overrides.jsonl (tests/reference/regen-helm316-overrides.sh) replaces the golden row.

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/semver/constraints.h"
#include "platform/semver/version.h"

namespace zarn::semver {
namespace {

using nlohmann::json;

std::vector<json> ReadRows(const std::string& name) {
  const char* root = std::getenv("ZARN_SOURCE_DIR");
  if (root == nullptr) {
    ADD_FAILURE() << "ZARN_SOURCE_DIR is not set (run the tests through ctest)";
    return {};
  }
  const std::string path = std::string(root) + "/tests/reference/golden/semver/" + name;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "missing golden file " << path
                  << " (tests/reference/regen-semver.sh makes it)";
    return {};
  }
  std::vector<json> rows;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) rows.push_back(json::parse(line));
  }
  if (rows.empty()) ADD_FAILURE() << "no rows in " << path;
  return rows;
}

// The golden rows of one file with the semver 3.3.0 answers put in. An override applies only to
// the exact row it was made against, so regenerated goldens cannot pick up a stale one.
std::vector<json> LoadGolden(const std::string& name) {
  std::vector<json> rows = ReadRows(name);
  for (const json& o : ReadRows("overrides.jsonl")) {
    if (o["file"] != name) continue;
    const size_t line = o["line"].get<size_t>();
    EXPECT_FALSE(o["reason"].get<std::string>().empty()) << name << " line " << line;
    if (line == 0 || line > rows.size() || rows[line - 1] != o["old"]) {
      ADD_FAILURE() << "stale override of " << name << " line " << line
                    << " (run tests/reference/regen-helm316-overrides.sh)";
      continue;
    }
    rows[line - 1] = o["new"];
  }
  return rows;
}

// Compares row by row and reports how many rows matched.
void ExpectRows(const std::string& name, const std::vector<json>& want,
                const std::vector<json>& got) {
  ASSERT_EQ(want.size(), got.size());
  size_t matched = 0;
  for (size_t i = 0; i < want.size(); i++) {
    if (want[i] == got[i]) {
      matched++;
    } else {
      ADD_FAILURE() << name << " row " << i + 1 << "\n  want " << want[i].dump() << "\n  got  "
                    << got[i].dump();
    }
  }
  std::cout << name << ": " << matched << " of " << want.size() << " rows match\n";
  ::testing::Test::RecordProperty(name, static_cast<int>(matched));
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
  std::vector<json> want = LoadGolden("versions.jsonl");
  std::vector<json> got;
  for (const json& row : want) {
    const std::string in = row["input"];
    got.push_back({{"input", in},
                   {"new", ParsedJson(NewVersion(in))},
                   {"strict", ParsedJson(StrictNewVersion(in))}});
  }
  ExpectRows("versions.jsonl", want, got);
}

TEST(SemverGoldenTest, ComparesVersionsLikeTheReference) {
  std::vector<json> want = LoadGolden("compare.jsonl");
  std::vector<json> got;
  for (const json& row : want) {
    const std::string a = row["a"], b = row["b"];
    auto va = NewVersion(a), vb = NewVersion(b);
    ASSERT_TRUE(va && vb) << a << " / " << b;
    got.push_back({{"a", a}, {"b", b}, {"compare", va->Compare(*vb)}});
  }
  ExpectRows("compare.jsonl", want, got);
}

// constraints.jsonl: chosen forms and traps; ranges.jsonl: generated texts full of hyphen ranges,
// where the error texts show where each range was substituted.
TEST(SemverGoldenTest, ParsesConstraintsLikeTheReference) {
  for (const std::string name : {"constraints.jsonl", "ranges.jsonl"}) {
    std::vector<json> want = LoadGolden(name);
    std::vector<json> got;
    for (const json& row : want) {
      const std::string in = row["input"];
      auto c = NewConstraint(in);
      json j = {{"input", in}};
      if (c) {
        j["string"] = c->String();
      } else {
        j["error"] = c.error().Text();
      }
      got.push_back(j);
    }
    ExpectRows(name, want, got);
  }
}

TEST(SemverGoldenTest, ChecksConstraintsLikeTheReference) {
  std::vector<json> want = LoadGolden("check.jsonl");
  std::vector<json> got;
  for (const json& row : want) {
    const std::string cs = row["constraint"], vs = row["version"];
    auto c = NewConstraint(cs);
    auto v = NewVersion(vs);
    ASSERT_TRUE(c && v) << cs << " / " << vs;
    Constraints::Validation val = c->Validate(*v);
    json j = {{"constraint", cs}, {"version", vs}, {"check", c->Check(*v)}, {"validate", val.ok}};
    if (!val.reasons.empty()) j["reasons"] = val.reasons;
    got.push_back(j);
  }
  ExpectRows("check.jsonl", want, got);
}

// Long texts: thousands of alternatives or comparisons, long numbers and identifiers. The
// results are compared by length, head and tail, as recorded.
TEST(SemverGoldenTest, HandlesLongTextsLikeTheReference) {
  std::vector<json> want = LoadGolden("big.jsonl");
  const std::vector<std::string> checks = {"1.0.0",      "1.5.0", "2.0.0",
                                           "1.0.0-rc.1", "3.0.0", "1.2.3-beta.1"};
  std::vector<json> got;
  for (const json& row : want) {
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
    got.push_back(j);
  }
  ExpectRows("big.jsonl", want, got);
}

}  // namespace
}  // namespace zarn::semver
