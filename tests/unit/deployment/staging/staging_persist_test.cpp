/*
 * Runs the staging persistence against real temporary folders and compares the files it writes
 * byte for byte. Charts, deploy options and the started flag each live in a JSON file directly
 * under the root, while uploaded packages go to a subfolder. The tests save through the interface
 * and load back, or plant a file by hand to reach input that a save would not produce. Errors are
 * compared by their full text, so a changed message or a changed nesting of errors fails here.
 */
#include "deployment/staging/staging_persist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/fixture.h"
#include "support/source.h"

namespace zarn::deployment {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A staged chart as the persistence sees it: name, version and where it came from.
class StagedChart : public SourcedChartDeployment {
 public:
  StagedChart(std::string name, std::string version, std::string repo_url)
      : repo_url_(std::move(repo_url)) {
    deployment_.chart_name = std::move(name);
    deployment_.chart_version = std::move(version);
  }
  // Stays null, because LoadChart below succeeds without loading anything. Saving the chart list
  // must therefore work from the deployment data and the URL alone.
  const std::shared_ptr<helm::Chart>& Chart() const override { return chart_; }
  const HelmChartDeployment& Deployment() const override { return deployment_; }
  Result<void> LoadChart() override { return {}; }
  // The interface hands out references, so the answers must come from members. The release name
  // and namespace simply reuse the chart name and the URL, and neither appears as a field of its
  // own in the saved list.
  const std::string& ReleaseName() const override { return deployment_.chart_name; }
  const std::string& ReleaseNamespace() const override { return repo_url_; }
  const std::string& RepoURL() const override { return repo_url_; }

 private:
  std::shared_ptr<helm::Chart> chart_;
  HelmChartDeployment deployment_;
  std::string repo_url_;
};

// Directory iteration has no specified order, so the names are sorted to make comparisons stable.
// Dot files are included, which lets a leftover temporary show up. A folder that doesn't exist
// makes the iterator throw and fails the test.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StagingPersistTest, ChartListKeepsIdsOfTheSlotsAndLoadsNullsAsEmpty) {
  TempDir root;
  auto persist = NewStagingPersist(root.path());
  // The null in the middle separates a chart's slot from its position in the file: the third slot
  // is written second but must keep ID 2.
  std::vector<std::shared_ptr<SourcedChartDeployment>> slots = {
      std::make_shared<StagedChart>("a", "1.0.0", ""), nullptr,
      std::make_shared<StagedChart>("c", "2.0.0", "https://repo/c-2.0.0.tgz")};
  ASSERT_TRUE(persist->SaveCharts(slots).has_value());
  // The whole text is fixed, including the one-space indent, the key order and the absence of a
  // final line end.
  EXPECT_EQ(ReadFile(root / "charts.json"),
            "[\n {\n  \"Name\": \"a\",\n  \"Version\": \"1.0.0\",\n  \"RepoURL\": \"\",\n"
            "  \"ID\": 0\n },\n {\n  \"Name\": \"c\",\n  \"Version\": \"2.0.0\",\n"
            "  \"RepoURL\": \"https://repo/c-2.0.0.tgz\",\n  \"ID\": 2\n }\n]");
  EXPECT_EQ(Entries(root.path()), std::vector<std::string>{"charts.json"}) << "no temporary left";
  struct stat st {};
  ASSERT_EQ(::stat((root / "charts.json").c_str(), &st), 0);
  // The write bits of group and others are masked out on both sides, so 0644 and 0664 both compare
  // as 0644.
  EXPECT_EQ(st.st_mode & 0777 & ~0022, 0644u & ~0022u);

  auto loaded = persist->LoadCharts();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ(*(*loaded)[0], (PersistedChartDeployment{"a", "1.0.0", "", 0}));
  EXPECT_EQ(*(*loaded)[1], (PersistedChartDeployment{"c", "2.0.0", "https://repo/c-2.0.0.tgz", 2}));

  // A null written by hand does keep its place on loading, as an empty optional, so the list has
  // three elements. The lower-case "name" still fills the name, absent fields take their defaults,
  // and the ID comes from the file and not from the position.
  WriteFile(root / "charts.json", R"([null, {"name": "x", "ID": 7}, null])");
  loaded = persist->LoadCharts();
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_FALSE((*loaded)[0].has_value());
  EXPECT_EQ(*(*loaded)[1], (PersistedChartDeployment{"x", "", "", 7}));
}

// Each row plants one broken file and makes one call that has to read it. The lambdas capture the
// local persistence by reference, so they may run only inside this test.
TEST(StagingPersistTest, BrokenFilesFailWithTheirMessages) {
  TempDir root;
  auto persist = NewStagingPersist(root.path());
  struct Case {
    std::string file;
    std::string text;
    std::function<Error()> load;  // the failing call
    std::string message;          // the user message; the path follows as internal detail
    std::string cause;
  };
  // The causes follow the wording of Go's encoding/json. 4294967296 is 2^32 and can't fit an int32
  // ID. In "not json" the leading n starts the literal null, so the parser objects to the o where
  // it expects a u.
  std::vector<Case> cases = {
      {"charts.json", "{", [&]() -> Error { return persist->LoadCharts().error(); },
       "failed to load charts file", "unexpected end of JSON input"},
      {"charts.json", "{}", [&]() -> Error { return persist->LoadCharts().error(); },
       "failed to load charts file",
       "json: cannot unmarshal object into Go value of type "
       "[]deployment.PersistedChartDeployment"},
      {"charts.json", R"([{"ID": 4294967296}])",
       [&]() -> Error { return persist->LoadCharts().error(); }, "failed to load charts file",
       "json: cannot unmarshal number 4294967296 into Go struct "
       "field PersistedChartDeployment.ID of type int32"},
      {"deploy-options.json", R"({"skipDryRun": "yes"})",
       [&]() -> Error { return persist->LoadDeployOptions().error(); },
       "failed to unmarshal options",
       "json: cannot unmarshal string into Go struct field "
       "HelmStagingDeployOptions.skipDryRun of type bool"},
      {"status.json", "not json", [&]() -> Error { return persist->LoadDeployStarted().error(); },
       "failed to unmarshal status", "invalid character 'o' in literal null (expecting 'u')"},
      {"status.json", "not json",
       [&]() -> Error { return persist->SaveDeployStarted(true).error(); },
       "failed to unmarshal status", "invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + ": " + c.cause);
    WriteFile(root / c.file, c.text);
    Error err = c.load();
    EXPECT_EQ(err.Text(), c.message + " (" + (root / c.file) + "): " + c.cause);
    // This matters most for the SaveDeployStarted row: the save reads the existing status first,
    // and when that is unreadable it must fail and leave the old bytes alone.
    EXPECT_EQ(ReadFile(root / c.file), c.text) << "nothing written";
    fs::remove(root / c.file);
  }
}

TEST(StagingPersistTest, OptionsAndStartedFlagRoundTrip) {
  TempDir root;
  auto persist = NewStagingPersist(root.path());
  // Files that don't exist yet are no error: the options load as a default-constructed value and
  // the flag as false.
  auto defaults = persist->LoadDeployOptions();
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(*defaults, HelmStagingDeployOptions{});
  EXPECT_EQ(persist->LoadDeployStarted(), false);

  HelmStagingDeployOptions o{
      .chart_deploy_timeout = "5m", .disable_upgrade = true, .skip_dry_run = true};
  ASSERT_TRUE(persist->SaveDeployOptions(o).has_value());
  // These two files are compact JSON, unlike the indented chart list.
  EXPECT_EQ(ReadFile(root / "deploy-options.json"),
            R"({"chartDeployTimeout":"5m","disableUpgrade":true,"skipDryRun":true})");
  EXPECT_EQ(persist->LoadDeployOptions(), o);
  ASSERT_TRUE(persist->SaveDeployStarted(true).has_value());
  EXPECT_EQ(ReadFile(root / "status.json"), R"({"DeployStarted":true})");
  EXPECT_EQ(persist->LoadDeployStarted(), true);
}

TEST(StagingPersistTest, PackagesAreStoredAsUploadedAndLoadedInNameOrder) {
  TempDir dir;
  // The root is named but not created, which is the condition the first half of the test depends
  // on.
  std::string root = dir / "not-yet";
  auto persist = NewStagingPersist(root);
  // Without the root folder only a package save creates it.
  auto charts = persist->SaveCharts({});
  ASSERT_FALSE(charts.has_value());
  EXPECT_EQ(GetMessage(charts.error()), "failed to persist charts to file");

  http::FileHeader one("one.tar", "application/x-tar", "first package");
  // 3 << 20 is 3145728 bytes, so the second upload is much larger than the first and has to arrive
  // through the same path.
  http::FileHeader two("two.tar", "application/x-tar", std::string(3 << 20, 'p'));
  std::vector<const http::FileHeader*> files = {&one, &two};
  ASSERT_TRUE(persist->SavePackages(files).has_value());
  // The same call failed above. It works now because saving the packages has created the root.
  ASSERT_TRUE(persist->SaveCharts({}).has_value());
  std::vector<std::string> names = Entries(root + "/offline-packages");
  ASSERT_EQ(names.size(), 2u);
  for (const std::string& name : names) {
    // The stored name has its own prefix and isn't the uploaded file name, so nothing may look a
    // package up by "one.tar".
    EXPECT_TRUE(name.starts_with("package")) << name;
    struct stat st {};
    ASSERT_EQ(::stat((root + "/offline-packages/" + name).c_str(), &st), 0);
    // Packages are readable and writable by the owner only. The mode is compared exactly, without
    // the masking used for the chart list.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // An unfinished save's temporary is not a package.
  WriteFile(root + "/offline-packages/.package123", "half");

  std::vector<std::string> loaded;
  auto load = persist->LoadPackages([&](const std::string& path, std::istream& in) -> Result<void> {
    // Keeps the stored base name and the first five bytes of the content, as in
    // "package...=first", so one string shows both the load order and which upload it was.
    loaded.push_back(path.substr(path.rfind('/') + 1) + "=" +
                     std::string(std::istreambuf_iterator<char>(in), {}).substr(0, 5));
    return {};
  });
  ASSERT_TRUE(load.has_value()) << load.error().Text();
  ASSERT_EQ(loaded.size(), 2u);
  // Has to be checked before the sort below, which discards the order in which the packages were
  // loaded.
  EXPECT_TRUE(loaded[0].starts_with(names[0]));
  // The test doesn't assume which upload got which stored name, so it reorders by the content
  // after the equals sign. "=first" then sorts ahead of "=ppppp".
  std::sort(loaded.begin(), loaded.end(),
            [](auto& a, auto& b) { return a.substr(a.find('=')) < b.substr(b.find('=')); });
  EXPECT_TRUE(loaded[0].ends_with("=first"));
  EXPECT_TRUE(loaded[1].ends_with("=ppppp"));

  // An error returned by the callback ends in a failed load, with the persistence's own message
  // outermost and the callback's message below it.
  auto refused = persist->LoadPackages([](const std::string&, std::istream&) -> Result<void> {
    return std::unexpected(New("bad"));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(GetMessages(refused.error()),
            (std::vector<std::string>{"failed to add package", "bad"}));

  // Delete takes everything under the root, whatever made it, and leaves the root.
  WriteFile(root + "/unrelated.txt", "x");
  ASSERT_TRUE(persist->Delete().has_value());
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(Entries(root).empty());
  // Deleting under a root that doesn't exist is an error, in contrast to an existing root, which
  // may end up empty.
  auto gone = NewStagingPersist(dir / "missing")->Delete();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(GetMessage(gone.error()), "failed to read persistent dir");
}

TEST(StagingPersistTest, WithoutARootNothingIsStored) {
  auto persist = NewStagingPersist("");
  http::FileHeader one("one.tar", "application/x-tar", "x");
  std::vector<const http::FileHeader*> files = {&one};
  EXPECT_TRUE(persist->SavePackages(files).has_value());
  EXPECT_TRUE(persist->SaveCharts({}).has_value());
  EXPECT_TRUE(persist->SaveDeployStarted(true).has_value());
  // The save just before reported success, so reading false here shows that the flag was dropped
  // and not kept in memory.
  EXPECT_EQ(persist->LoadDeployStarted(), false);
  EXPECT_TRUE(persist->LoadCharts()->empty());
  int calls = 0;
  EXPECT_TRUE(persist
                  ->LoadPackages([&](const std::string&, std::istream&) -> Result<void> {
                    ++calls;
                    return {};
                  })
                  .has_value());
  // LoadPackages succeeds without calling back, so a caller can't take success to mean that the
  // package saved above was seen.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(persist->Delete().has_value());
}

}  // namespace
}  // namespace zarn::deployment
