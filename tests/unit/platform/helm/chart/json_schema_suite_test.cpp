// The JSON Schema Test Suite (Debian's json-schema-test-suite) run through ValidateJSONSchema:
// every case of the draft 4, 6 and 7 folders, except the ones listed in kSkipped with the reason.
// The optional folders are not run (formats, big numbers, ECMAScript regular expressions).

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/helm/chart/schema.h"
#include "support/source.h"

namespace zarn::helm {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Where the Debian package installs the suite. The test appends the draft folder names, and it
// fails when the directory is absent instead of passing without having run a case.
const char* kSuiteRoot = "/usr/share/json-schema-test-suite/tests";

// "<draft>/<file>: <group description>" (a whole group) or "... / <case description>".
struct Skip {
  const char* id;
  // Must not be empty, since SkipReason uses the empty string for "not skipped".
  const char* reason;
};
const char* kNoFetch = "remote $ref: schemas are loaded without fetching documents";
const char* kRelativeToHTTP =
    "$ref relative to an http $id: valijson resolves it to a remote document (not fetched)";
const char* kMetaSchema = "$ref to the draft's meta-schema, a remote document (not fetched)";
const Skip kSkipped[] = {
    {"draft4/refRemote.json", kNoFetch},
    {"draft6/refRemote.json", kNoFetch},
    {"draft7/refRemote.json", kNoFetch},
    {"draft4/ref.json: remote ref, containing refs itself", kMetaSchema},
    {"draft6/ref.json: remote ref, containing refs itself", kMetaSchema},
    {"draft7/ref.json: remote ref, containing refs itself", kMetaSchema},
    {"draft4/definitions.json", kMetaSchema},
    {"draft6/definitions.json", kMetaSchema},
    {"draft7/definitions.json", kMetaSchema},
    {"draft4/ref.json: Recursive references between schemas", kRelativeToHTTP},
    {"draft6/ref.json: Recursive references between schemas", kRelativeToHTTP},
    {"draft7/ref.json: Recursive references between schemas", kRelativeToHTTP},
};

std::string SkipReason(const std::string& group_id, const std::string& case_id) {
  for (const auto& s : kSkipped) {
    std::string id = s.id;
    // The id may name a group, a case or a file. For a file the added colon makes the match end at
    // the file name: "draft4/definitions.json:" begins the id of each group in that file.
    if (group_id == id || case_id == id || group_id.starts_with(id + ":")) {
      return s.reason;
    }
  }
  return "";
}

TEST(JSONSchemaSuiteTest, Drafts4To7) {
  ASSERT_TRUE(fs::is_directory(kSuiteRoot)) << "install json-schema-test-suite";
  const std::vector<std::pair<std::string, SchemaDraft>> drafts = {
      {"draft4", SchemaDraft::kDraft4},
      {"draft6", SchemaDraft::kDraft6},
      {"draft7", SchemaDraft::kDraft7}};
  int run = 0, skipped = 0;
  std::set<std::string> used_skips;
  for (const auto& [draft, version] : drafts) {
    std::vector<fs::path> files;
    // The iterator does not descend into subfolders, which is what leaves the optional folder out.
    for (const auto& e : fs::directory_iterator(fs::path(kSuiteRoot) / draft)) {
      if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
    }
    // Directory order is unspecified; sorting keeps the order of failures the same between runs.
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << draft;
    for (const auto& file : files) {
      std::string file_id = draft + "/" + file.filename().string();
      Json groups = Json::parse(testing::ReadFile(file.string()));
      for (const auto& group : groups) {
        std::string group_id = file_id + ": " + group["description"].get<std::string>();
        for (const auto& c : group["tests"]) {
          std::string case_id = group_id + " / " + c["description"].get<std::string>();
          if (std::string reason = SkipReason(group_id, case_id); !reason.empty()) {
            skipped++;
            continue;
          }
          SCOPED_TRACE(case_id);
          // The folder decides the draft passed in, and schema and data go in as JSON text.
          auto problems = ValidateJSONSchema(group["schema"].dump(), c["data"].dump(), version);
          // An error here means that validation itself could not be done, which is different from
          // a list of problems. It counts as a failure even where the suite expects invalid data.
          if (!problems.has_value()) {
            ADD_FAILURE() << case_id << ": " << problems.error().Text();
            continue;
          }
          // Data is valid exactly when the problem list is empty. The first problem is read only
          // if there is one.
          EXPECT_EQ(problems->empty(), c["valid"].get<bool>())
              << case_id << (problems->empty() ? "" : ": " + (*problems)[0].description);
          run++;
        }
      }
    }
  }
  // A lower bound keeps the test from passing when hardly any case was run, for instance after a
  // change in the suite's layout or an overly broad skip.
  EXPECT_GT(run, 1000);
  std::cout << "suite cases run: " << run << ", skipped: " << skipped << "\n";
}

}  // namespace
}  // namespace zarn::helm
