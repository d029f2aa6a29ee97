/*
 * Checks how a single file is read out of a chart, packed or unpacked, and how the basic fields of
 * Chart.yaml are turned into text. The archive cases build small .tgz files entry by entry,
 * covering path handling, size limits and damaged data, and compare either the data or the exact
 * error text. The field cases join the parsed values into one line, so that an empty field shows.
 */
#include "platform/helm/chart/chart_file_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/source.h"

namespace zarn::helm {
namespace {

using testing::ArchiveEntry;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteTgz;

const std::string kChartYAML = "apiVersion: v2\nname: web\nversion: 1.0.0\n";

TEST(ReadChartFileTest, FromArchives) {
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> entries;
    std::string want;  // the file's data, or the error text
    bool ok;
  };
  // The first path component is dropped before a name is compared. So web/Chart.yaml matches,
  // web/charts/db/Chart.yaml becomes charts/db/Chart.yaml and does not, and ./web/Chart.yaml loses
  // only the dot. The checks work on what remains: web//etc/x becomes /etc/x and is refused as
  // absolute. A bad entry fails the archive even when a good Chart.yaml comes before it.
  std::vector<Case> cases = {
      {"packaged chart",
       {{"web/", "", AE_IFDIR},
        {"web/Chart.yaml", kChartYAML},
        {"web/values.yaml", "a: 1\n"},
        {"web/templates/cm.yaml", "kind: ConfigMap\n"},
        {"web/charts/db/Chart.yaml", "name: db\n"}},
       kChartYAML,
       true},
      {"first folder of any name", {{"anything/Chart.yaml", kChartYAML}}, kChartYAML, true},
      {"byte-order mark removed",
       {{"web/Chart.yaml", "\xEF\xBB\xBFname: web\n"}},
       "name: web\n",
       true},
      {"backslash paths", {{"web\\Chart.yaml", kChartYAML}}, kChartYAML, true},
      {"repeated name keeps the last",
       {{"a/Chart.yaml", "name: a\n"}, {"b/Chart.yaml", "name: b\n"}},
       "name: b\n",
       true},
      {"cleaned path", {{"web/templates/../Chart.yaml", kChartYAML}}, kChartYAML, true},
      {"symbolic link has no data", {{"web/Chart.yaml", "/etc/passwd", AE_IFLNK}}, "", true},
      {"only a subchart's Chart.yaml",
       {{"web/charts/db/Chart.yaml", kChartYAML}},
       "Chart.yaml file is missing",
       false},
      {"dot folder counts as the first component",
       {{"./web/Chart.yaml", kChartYAML}},
       "Chart.yaml file is missing",
       false},
      {"file at the archive root",
       {{"Chart.yaml", kChartYAML}},
       "chart illegally contains content outside the base directory: \"Chart.yaml\"",
       false},
      {"parent folder",
       {{"web/Chart.yaml", kChartYAML}, {"web/../../etc/x", "x"}},
       "chart illegally references parent directory",
       false},
      {"absolute path", {{"web//etc/x", "x"}}, "chart illegally contains absolute paths", false},
      {"drive letter", {{"web/C:/x", "x"}}, "chart contains illegally named files", false},
      {"no files", {{"web/", "", AE_IFDIR}}, "no files in chart archive", false},
      {"Chart.yaml over the file limit",
       {{"web/Chart.yaml", std::string(kMaxChartFileSize + 1, ' ')}},
       "decompressed chart file \"web/Chart.yaml\" is larger than the maximum file size 5242880",
       false},
  };
  TempDir dir;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Numbered names keep each archive in a file of its own, as the case names hold spaces and
    // other awkward characters.
    std::string path = dir / ("chart" + std::to_string(i) + ".tgz");
    WriteTgz(path, c.entries);
    auto got = ReadChartFile(path, "Chart.yaml");
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

TEST(ReadChartFileTest, BrokenFiles) {
  TempDir dir;
  // The name ends in .tgz but the content is plain text, so the content must decide the type.
  WriteFile(dir / "plain.tgz", "name: web\n");
  auto plain = ReadChartFile(dir / "plain.tgz", "Chart.yaml");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Text(),
            "file '" + (dir / "plain.tgz") +
                "' does not appear to be a gzipped archive; got 'application/octet-stream'");

  // A valid archive cut in the middle of its compressed data.
  WriteTgz(dir / "full.tgz", {{"web/Chart.yaml", kChartYAML},
                              {"web/big.txt", std::string(200000, 'x') + kChartYAML}});
  std::string bytes = testing::ReadFile(dir / "full.tgz");
  // Half of the file still begins with a valid gzip header, so it passes the type check and fails
  // later, while being read.
  WriteFile(dir / "cut.tgz", bytes.substr(0, bytes.size() / 2));
  auto cut = ReadChartFile(dir / "cut.tgz", "Chart.yaml");
  ASSERT_FALSE(cut.has_value());
  // Only the start is compared, because the rest of the message describes the low-level read
  // error.
  EXPECT_TRUE(cut.error().Text().starts_with("failed to read the chart archive: "))
      << cut.error().Text();

  auto missing = ReadChartFile(dir / "nothing.tgz", "Chart.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "stat " + (dir / "nothing.tgz") + ": No such file or directory");
}

TEST(ReadChartFileTest, FromDirectories) {
  TempDir dir;
  // The byte-order mark is removed for unpacked charts too, as the comparison with the bare text
  // shows.
  WriteFile(dir / "web/Chart.yaml", "\xEF\xBB\xBF" + kChartYAML);
  auto got = ReadChartFile(dir / "web", "Chart.yaml");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, kChartYAML);

  std::filesystem::create_directories(dir / "empty");
  auto missing = ReadChartFile(dir / "empty", "Chart.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "Chart.yaml file is missing");

  // One byte over the limit of 5242880 is enough. The message names the file relative to the chart
  // folder, without the folder name that an archive path would have.
  WriteFile(dir / "big/Chart.yaml", std::string(kMaxChartFileSize + 1, '#'));
  auto big = ReadChartFile(dir / "big", "Chart.yaml");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(),
            "decompressed chart file \"Chart.yaml\" is larger than the maximum file size 5242880");
}

TEST(ParseChartYAMLFieldsTest, AsHelmsLoaderReadsThem) {
  struct Case {
    std::string yaml;
    std::string want;  // "apiVersion|name|version|description", or the error text
    bool ok;
  };
  // Keys match in any letter case, but the exact lower-case spelling wins wherever it stands.
  // Unquoted scalars are read as YAML values before they become text, so 1.10 turns into 1.1, 1.0
  // into 1 and yes into true. A null or missing field is empty, and an empty document gives four
  // empty fields instead of an error. Line breaks and tabs in the description become spaces, while
  // a list is refused as not a text.
  std::vector<Case> cases = {
      {kChartYAML + "description: A shop\n", "v2|web|1.0.0|A shop", true},
      {"name: web\nversion: 1.0\n", "|web|1|", true},
      {"name: web\nversion: 1.10\n", "|web|1.1|", true},
      {"name: 5\nversion: 2\ndescription: yes\n", "|5|2|true", true},
      {"NAME: web\nVersion: v1\nDESCRIPTION: x\n", "|web|v1|x", true},
      {"Name: a\nname: b\n", "|b||", true},
      {"name: b\nName: a\n", "|b||", true},
      {"name: web\ndescription: null\n", "|web||", true},
      {"description: \"line one\\nline two\\ttab\\u0001\\u00a0end\"\n",
       "|||line one line two tab end", true},
      {"", "|||", true},
      {"name: [a]\n", "cannot read Chart.yaml field \"name\": not a text", false},
      {"- a\n", "Chart.yaml is not a mapping", false},
      {"name: [\n", "yaml: line 1: did not find expected node content", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = ParseChartYAMLFields(c.yaml);
    if (!c.ok) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // The separators keep the fields apart, so a value that ends up in the wrong field fails the
    // comparison.
    EXPECT_EQ(got->api_version + "|" + got->name + "|" + got->version + "|" + got->description,
              c.want);
  }
}

}  // namespace
}  // namespace zarn::helm
