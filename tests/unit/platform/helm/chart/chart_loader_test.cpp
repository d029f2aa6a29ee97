/*
 * Loads charts from folders, gzipped tar archives, raw bytes and in-memory file lists, and
 * compares the outcome with fixed text. A successful load is flattened into one string for the
 * whole tree, so a single comparison covers metadata, values, templates and sub-charts. Refused
 * input is pinned by its error text, which makes the wording part of the contract. Input for the
 * path-based loads goes to a temporary directory first, and large archives are streamed through
 * libarchive so that the memory measurement reflects the loader. The install checks at the end
 * work on charts already in memory.
 */
#include "platform/helm/chart/chart_loader.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/helm/chart/install_checks.h"
#include "platform/yaml/decode.h"
#include "support/fixture.h"
#include "support/source.h"

namespace zarn::helm {
namespace {

using testing::ArchiveEntry;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteTgz;

// Joins the names with commas in stored order, without sorting, so an expected string pins the
// order of the list as well as its content. An empty list gives an empty string.
std::string Names(const std::vector<File>& files) {
  std::string out;
  for (const auto& f : files) out += (out.empty() ? "" : ",") + f.name;
  return out;
}

// The loaded tree as one text: what a chart holds, sub-charts indented below it.
std::string Dump(const Chart& c, const std::string& indent = "") {
  // These are the declared constraints, not the versions loaded: the sample prints db@~1 here
  // while the sub-chart's own line shows 1.0.0.
  std::string deps;
  for (const auto& d : c.metadata.dependencies) {
    deps += (deps.empty() ? "" : ",") + d.name + "@" + d.version;
  }
  // The raw list is left out of the text, which lets a chart loaded with keep_raw = false be
  // compared with the same constant. A chart without a lock prints "-", so it can't be mistaken
  // for one with an empty digest.
  std::string out = indent + c.metadata.api_version + " " + c.Name() + " " + c.metadata.version +
                    " values=" + yaml::DumpValue(c.values) + " schema=" + c.schema +
                    " templates=" + Names(c.templates) + " files=" + Names(c.files) +
                    " deps=" + deps + " lock=" + (c.lock ? c.lock->digest : "-") + "\n";
  // Sub-charts follow in the order the loader stored them, two spaces deeper per level. In the
  // sample that puts cache before db, as their paths under charts/ sort.
  for (const auto& sub : c.dependencies()) out += Dump(*sub, indent + "  ");
  return out;
}

// A chart of every kind of file, as (path relative to the chart root, data).
std::vector<ArchiveEntry> SampleChart(const std::string& nested_tgz) {
  // Several entries are here for what must not happen to them. values.yml has to end up as a plain
  // file and leave the values alone, and the .prov file must not be unpacked as a chart. The
  // Chart.yaml files under _skipped and .hidden are broken YAML, so the load fails if the loader
  // tries to parse either one. The root Chart.yaml starts with a byte-order mark that has to go
  // before parsing.
  return {
      {"Chart.yaml",
       "\xEF\xBB\xBF"
       "apiVersion: v2\nname: shop\nversion: 1.2.3\ndependencies:\n"
       "- name: db\n  version: ~1\n- name: cache\n  version: ^2\n"},
      {"Chart.lock", "digest: sha256:abc\ndependencies: []\n"},
      {"values.yaml", "replicas: 2\nimage: {tag: v1}\n"},
      {"values.yml", "ignored: true\n"},
      {"values.schema.json", "{\"type\":\"object\"}"},
      {"templates/deploy.yaml", "kind: Deployment\n"},
      {"templates/NOTES.txt", "notes"},
      {"templates/_helpers.tpl", "{{/* */}}"},
      {"crds/crd.yaml", "kind: CustomResourceDefinition\n"},
      {"README.md", "# shop\n"},
      {"charts/db/Chart.yaml", "name: db\nversion: 1.0.0\n"},
      {"charts/db/values.yaml", "port: 5432\n"},
      {"charts/db/templates/svc.yaml", "kind: Service\n"},
      {"charts/cache-2.0.0.tgz", nested_tgz},
      {"charts/cache-2.0.0.tgz.prov", "signature"},
      {"charts/_skipped/Chart.yaml", "not: [loaded\n"},
      {"charts/.hidden/Chart.yaml", "not: [loaded\n"},
  };
}

// db and inner give no apiVersion and are expected as v1. Numbers in values arrive as float64,
// even when written as integers. The name lists are in byte order, where capitals come before "_"
// and lower case: NOTES.txt, _helpers.tpl, deploy.yaml.
constexpr std::string_view kSampleDump =
    "v2 shop 1.2.3 values=map{string(\"image\"): map{string(\"tag\"): string(\"v1\")}, "
    "string(\"replicas\"): float64(2)} schema={\"type\":\"object\"} "
    "templates=templates/NOTES.txt,templates/_helpers.tpl,templates/deploy.yaml "
    "files=README.md,charts/cache-2.0.0.tgz.prov,crds/crd.yaml,values.yml deps=db@~1,cache@^2 "
    "lock=sha256:abc\n"
    "  v2 cache 2.0.0 values=nil schema= templates=templates/cm.yaml files= deps= lock=-\n"
    "    v1 inner 0.1.0 values=nil schema= templates= files= deps= lock=-\n"
    "  v1 db 1.0.0 values=map{string(\"port\"): float64(5432)} schema= "
    "templates=templates/svc.yaml files= deps= "
    "lock=-\n";

// Builds from the inside out, because the finished bytes of inner.tgz become an entry of
// cache.tgz. Together with the outer shop.tgz this gives three levels of archive, so the loader
// has to recurse into an archive found inside another archive.
std::string NestedTgz(const TempDir& dir) {
  std::string inner = dir / "inner.tgz";
  WriteTgz(inner, {{"inner/Chart.yaml", "name: inner\nversion: 0.1.0\n"}});
  std::string path = dir / "cache.tgz";
  WriteTgz(path, {{"cache/Chart.yaml", "apiVersion: v2\nname: cache\nversion: 2.0.0\n"},
                  {"cache/templates/cm.yaml", "kind: ConfigMap\n"},
                  {"cache/charts/inner.tgz", ReadFile(inner)}});
  return ReadFile(path);
}

// Sorting files by name makes the folder walk and the archive order alike; the dump sorts nothing,
// so the entries are written in the walk's (byte-wise) order.
TEST(ChartLoaderTest, ArchiveAndFolderLoadTheSameTree) {
  TempDir dir;
  std::vector<ArchiveEntry> chart = SampleChart(NestedTgz(dir));
  // The order also fixes positions in the raw list: Chart.lock sorts before Chart.yaml, and both
  // before README.md, which is what makes index 1 below the Chart.yaml.
  std::sort(chart.begin(), chart.end(),
            [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.name < b.name; });
  std::vector<ArchiveEntry> entries;
  // Both forms get the same bytes under a shop/ folder. The loader has to strip that folder from
  // the names, since the expected dump shows paths relative to the chart root.
  for (const auto& e : chart) {
    WriteFile(dir / ("shop/" + e.name), e.data);
    entries.push_back({"shop/" + e.name, e.data});
  }
  WriteTgz(dir / "shop.tgz", entries);

  // Load takes a path and accepts a folder or an archive file, while LoadArchive takes the
  // compressed bytes. The three asserts come before the comparisons because a failed load has no
  // chart to dereference.
  auto from_dir = Load(dir / "shop");
  ASSERT_TRUE(from_dir.has_value()) << from_dir.error().Text();
  auto from_file = Load(dir / "shop.tgz");
  ASSERT_TRUE(from_file.has_value()) << from_file.error().Text();
  auto from_bytes = LoadArchive(ReadFile(dir / "shop.tgz"));
  ASSERT_TRUE(from_bytes.has_value()) << from_bytes.error().Text();

  EXPECT_EQ(Dump(**from_dir), kSampleDump);
  EXPECT_EQ(Dump(**from_file), kSampleDump);
  EXPECT_EQ(Dump(**from_bytes), kSampleDump);
  // Every file is kept raw, the byte-order mark gone; sub-charts know their parent.
  EXPECT_EQ((*from_file)->raw.size(), chart.size());
  // The size check above counts the files under _skipped and .hidden too: they are kept raw
  // although no sub-chart is made from them.
  const File& chart_yaml = (*from_file)->raw[1];
  EXPECT_EQ(chart_yaml.name, "Chart.yaml");
  EXPECT_TRUE(chart_yaml.data.starts_with("apiVersion: v2")) << chart_yaml.data;
  // The parent link is compared by address, so it must point at the very chart object that Load
  // returned and not at a copy of it.
  EXPECT_EQ((*from_file)->dependencies()[0]->parent(), from_file->get());
  // Without the raw list the chart is otherwise the same, sub-charts included.
  for (const std::string path : {"shop", "shop.tgz"}) {
    SCOPED_TRACE(path);
    auto lean = Load(dir / path, {.keep_raw = false});
    ASSERT_TRUE(lean.has_value()) << lean.error().Text();
    EXPECT_EQ(Dump(**lean), kSampleDump);
    EXPECT_TRUE((*lean)->raw.empty());
    // Guards the index on the next line, and makes sure the check on the sub-chart's raw list has
    // a sub-chart to look at.
    ASSERT_FALSE((*lean)->dependencies().empty());
    EXPECT_TRUE((*lean)->dependencies()[0]->raw.empty());
  }
  // The root declares db and cache, and both were loaded from charts/, one as a folder and one as
  // an archive, so nothing is reported missing.
  EXPECT_TRUE(CheckDependencies(**from_file).has_value());
}

// Dependencies and the lock may come from requirements.yaml and requirements.lock instead of
// Chart.yaml and Chart.lock, and they are read for both API versions. The difference is in the
// plain files: a v1 chart lists the two there as well, a v2 chart does not.
TEST(ChartLoaderTest, RequirementsFilesFillTheMetadata) {
  const std::string reqs = "dependencies:\n- name: db\n  version: 1.x\n  alias: primary\n";
  const std::string lock = "digest: sha256:old\ngenerated: \"2020-01-02T03:04:05Z\"\n";
  struct Case {
    std::string name;
    std::string api_line;
    std::string want;  // api, dependency, lock digest and the plain files
  };
  // The wanted text has four parts separated by spaces. For v2 it ends in a space because the last
  // part, the list of plain files, is empty.
  std::vector<Case> cases = {
      {"v1 keeps them as files too", "",
       "v1 db/primary sha256:old requirements.lock,requirements.yaml"},
      {"v2 reads them as well", "apiVersion: v2\n", "v2 db/primary sha256:old "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Chart.yaml comes last on purpose of the check: the API version decides whether the
    // requirements files are listed, so the result must not depend on Chart.yaml being seen first.
    auto chart = LoadFiles({{"requirements.lock", lock},
                            {"requirements.yaml", reqs},
                            {"Chart.yaml", c.api_line + "name: old\nversion: 1\n"}});
    ASSERT_TRUE(chart.has_value()) << chart.error().Text();
    const Chart& ch = **chart;
    ASSERT_EQ(ch.metadata.dependencies.size(), 1u);
    ASSERT_TRUE(ch.lock.has_value());
    EXPECT_EQ(ch.metadata.api_version + " " + ch.metadata.dependencies[0].name + "/" +
                  ch.metadata.dependencies[0].alias + " " + ch.lock->digest + " " + Names(ch.files),
              c.want);
    EXPECT_EQ(ch.lock->generated, "2020-01-02T03:04:05Z");
  }
}

// Gives the loader one malformed archive per case and compares the complete error. The error for a
// bad sub-chart names both the entry under charts/ and the parent chart, so the nesting can be
// read from the message.
TEST(ChartLoaderTest, RefusesBrokenArchives) {
  const std::string chart_yaml = "apiVersion: v2\nname: web\nversion: 1.0.0\n";
  TempDir dir;
  // This archive is well formed and its Chart.yaml parses, but the version is absent. The nested
  // case therefore fails in validation and not while unpacking.
  std::string bad_sub = dir / "bad-sub.tgz";
  WriteTgz(bad_sub, {{"sub/Chart.yaml", "name: sub\n"}});
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> entries;
    std::string error;
  };
  // Paths are judged after backslashes count as separators and the base folder is taken off:
  // "web//etc/passwd" leaves "/etc/passwd", which is absolute. Path errors also come before the
  // check for Chart.yaml, since "web//etc/passwd" is the sole entry of its archive and still
  // reports the path. An archive with just a folder entry counts as having no files.
  std::vector<Case> cases = {
      {"parent folder",
       {{"web/Chart.yaml", chart_yaml}, {"web/../../etc/passwd", "x"}},
       "chart illegally references parent directory"},
      {"parent folder with backslashes",
       {{"web\\..\\..\\evil", "x"}},
       "chart illegally references parent directory"},
      {"absolute path", {{"web//etc/passwd", "x"}}, "chart illegally contains absolute paths"},
      {"drive letter", {{"web/c:/windows/x", "x"}}, "chart contains illegally named files"},
      {"drive letter with backslashes",
       {{"web\\D:\\x", "x"}},
       "chart contains illegally named files"},
      {"file at the root",
       {{"Chart.yaml", chart_yaml}},
       "chart illegally contains content outside the base directory: \"Chart.yaml\""},
      {"Chart.yaml as the folder",
       {{"Chart.yaml/x", chart_yaml}},
       "chart yaml not in base directory"},
      {"no Chart.yaml", {{"web/values.yaml", "a: 1\n"}}, "Chart.yaml file is missing"},
      {"no files", {{"web/", "", AE_IFDIR}}, "no files in chart archive"},
      {"values not a mapping",
       {{"web/Chart.yaml", chart_yaml}, {"web/values.yaml", "- a\n"}},
       "cannot load values.yaml: error unmarshaling JSON: while decoding JSON: json: cannot "
       "unmarshal array into Go value of type map[string]interface {}"},
      {"Chart.yaml not YAML",
       {{"web/Chart.yaml", "name: [\n"}},
       "cannot load Chart.yaml: error converting YAML to JSON: yaml: line 1: did not find "
       "expected node content"},
      {"Chart.lock of the wrong shape",
       {{"web/Chart.yaml", chart_yaml}, {"web/Chart.lock", "dependencies: 3\n"}},
       "cannot load Chart.lock: error unmarshaling JSON: while decoding JSON: json: cannot "
       "unmarshal number into Go struct field Lock.dependencies of type []*chart.Dependency"},
      {"invalid sub-chart",
       {{"web/Chart.yaml", chart_yaml}, {"web/charts/sub/Chart.yaml", "name: sub\n"}},
       "error unpacking sub in web: validation: chart.metadata.version is required"},
      {"invalid nested archive",
       {{"web/Chart.yaml", chart_yaml}, {"web/charts/sub.tgz", ReadFile(bad_sub)}},
       "error unpacking sub.tgz in web: validation: chart.metadata.version is required"},
      {"nested archive that is not gzip",
       {{"web/Chart.yaml", chart_yaml}, {"web/charts/sub.tgz", "plain"}},
       "error unpacking sub.tgz in web: gzip: invalid header"},
      {"folder named like an archive",
       {{"web/Chart.yaml", chart_yaml}, {"web/charts/sub.tgz/Chart.yaml", chart_yaml}},
       "error unpacking tar in web: expected sub.tgz, got sub.tgz/Chart.yaml"},
      {"plain file under charts/",
       {{"web/Chart.yaml", chart_yaml}, {"web/charts/README.md", "x"}},
       "error unpacking README.md in web: Chart.yaml file is missing"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string path = dir / ("chart" + std::to_string(i) + ".tgz");
    WriteTgz(path, c.entries);
    auto got = Load(path);
    // An assert and not an expect, because the next line reads the error, which exists only when
    // the load failed.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }

  // With bytes alone there is no file name to report, so the plain gzip error comes through. Load
  // knows the path and gives a fuller message, as the values.yaml case below shows.
  auto plain = LoadArchive("apiVersion: v2\n");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Text(), "gzip: invalid header");
  WriteFile(dir / "values.yaml", "a: 1\n");
  auto not_gzip = Load(dir / "values.yaml");
  ASSERT_FALSE(not_gzip.has_value());
  EXPECT_EQ(not_gzip.error().Text(),
            "file '" + (dir / "values.yaml") +
                "' seems to be a YAML file, but expected a gzipped archive");

  // Cut in the middle of the compressed stream: the tar reader runs out of data.
  WriteTgz(dir / "full.tgz",
           {{"web/Chart.yaml", chart_yaml}, {"web/big.txt", std::string(300000, 'x')}});
  std::string bytes = ReadFile(dir / "full.tgz");
  auto cut = LoadArchive(std::string_view(bytes).substr(0, bytes.size() / 2));
  ASSERT_FALSE(cut.has_value());
  // Only the prefix is compared, which leaves the reader's own wording after the colon open.
  EXPECT_TRUE(cut.error().Text().starts_with("failed to read the chart archive: "))
      << cut.error().Text();
}

// ru_maxrss is a high-water mark for the whole process, in KiB on Linux, and does not go down when
// memory is freed. A difference of two readings therefore shows growth beyond the earlier peak,
// not the memory in use.
long PeakRSSKiB() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Writes a chart archive of `entries` files of `entry_size` zeros each, streamed through the
// compressor so that the test never holds the decompressed bytes.
void WriteZerosTgz(const std::string& path, int entries, size_t entry_size) {
  // Filter, filter option and format have to be set before the archive is opened, as libarchive
  // builds its output chain at that point.
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  // One 1 MiB block is reused for all the data. An entry of 4 MiB takes four writes, and one of 5
  // MiB + 1 takes five full writes and a last one of a single byte.
  const std::string zeros(1 << 20, '\0');
  // Round -1 writes the small Chart.yaml that makes the archive a chart, and the rounds from 0
  // write the zero files. With entries = 1 the archive holds bomb/Chart.yaml and bomb/z0.
  for (int i = -1; i < entries; ++i) {
    std::string data = i < 0 ? "name: bomb\nversion: 1.0.0\n" : "";
    struct archive_entry* e = archive_entry_new();
    // The temporary string behind c_str() lives until the call ends, which is enough because
    // libarchive copies the path name.
    archive_entry_set_pathname(e,
                               i < 0 ? "bomb/Chart.yaml" : ("bomb/z" + std::to_string(i)).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // A tar header carries the length ahead of the data, so the size must be set before the header
    // is written, and the writes below must add up to exactly that many bytes.
    archive_entry_set_size(e, static_cast<la_int64_t>(i < 0 ? data.size() : entry_size));
    // gtest's ASSERT macros return from the enclosing function, which is why this helper returns
    // void. A failure ends the helper, not the test that called it.
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    if (i < 0) {
      archive_write_data(a, data.data(), data.size());
    } else {
      for (size_t left = entry_size; left > 0;) {
        size_t n = std::min(left, zeros.size());
        ASSERT_EQ(archive_write_data(a, zeros.data(), n), static_cast<la_ssize_t>(n));
        left -= n;
      }
    }
    archive_entry_free(e);
  }
  // Closing flushes the compressor and writes the end of the tar stream, so the file is complete
  // only after this call.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// Helm names what a misnamed archive looks like with Go's content sniffing of its first 512
// bytes, zero-filled: a short text file reads as binary, a long one as text.
TEST(ChartLoaderTest, NotGzipNamesTheSniffedContentType) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string data;
    const char* type;
  };
  // Beyond the zero-fill rule, the cases show that a known signature wins over it: "bom" is just
  // eight bytes long and still reads as text. The html case starts with two spaces, so leading
  // white space has to be skipped before the tag is matched.
  const std::vector<Case> cases = {
      {"empty", "", "application/octet-stream"},
      {"short-text", "name: web\n", "application/octet-stream"},
      {"long-text", std::string(600, 'a'), "text/plain; charset=utf-8"},
      {"bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"html", "  <html><body>x</body></html>", "text/html; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.4", "application/pdf"},
      {"png",
       "\x89PNG\x0D\x0A\x1A\x0A"
       "abc",
       "image/png"},
      {"bmp", "BMx", "image/bmp"},
      {"zip",
       "PK\x03\x04"
       "abc",
       "application/zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The .tgz ending keeps the file name from deciding the message, so the content type has to
    // come from the bytes.
    std::string path = dir / (std::string(c.name) + ".tgz");
    WriteFile(path, c.data);
    auto r = Load(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              "file '" + path + "' does not appear to be a gzipped archive; got '" + c.type + "'");
  }
  // The same bytes as the short-text case, now under a .yml name: the ending is looked at before
  // the content and gives the YAML hint.
  WriteFile(dir / "chart.yml", "name: web\n");
  auto yml = Load(dir / "chart.yml");
  ASSERT_FALSE(yml.has_value());
  EXPECT_EQ(yml.error().Text(), "file '" + (dir / "chart.yml") +
                                    "' seems to be a YAML file, but expected a gzipped archive");
}

TEST(ChartLoaderTest, DecompressionLimits) {
  TempDir dir;
  // 1 GiB of zeros in files just under the per-file limit: the total limit stops the read at
  // 100 MiB, so the memory held stays near that.
  std::string bomb = dir / "bomb.tgz";
  WriteZerosTgz(bomb, 256, 4 << 20);
  // Confirms that the input is strongly compressed: 256 files of 4 MiB make 1 GiB of data, and the
  // archive on disk must stay below 16 MiB.
  EXPECT_LT(std::filesystem::file_size(bomb), 16u << 20);
  // Read after the archive is written, so the writer's memory is already part of the starting
  // peak.
  long before = PeakRSSKiB();
  auto got = Load(bomb);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "decompressed chart is larger than the maximum file size 104857600");
  // 300 × 1024 KiB is 300 MiB: room for the 100 MiB the loader may hold plus copies and growing
  // buffers, yet far below the 1 GiB that an unlimited read would need.
  EXPECT_LT(PeakRSSKiB() - before, 300L * 1024) << "peak memory grew past 300 MiB";

  // One file over the per-file limit, and the limit itself: 5 MiB exactly is allowed.
  WriteZerosTgz(dir / "big.tgz", 1, (5 << 20) + 1);
  auto big = Load(dir / "big.tgz");
  ASSERT_FALSE(big.has_value());
  // The limit is 5 × 1048576 = 5242880 bytes. For an archive the message gives the full entry name
  // with its base folder, while the folder test further down expects the bare file name.
  EXPECT_EQ(big.error().Text(),
            "decompressed chart file \"bomb/z0\" is larger than the maximum file size 5242880");
  WriteZerosTgz(dir / "max.tgz", 1, 5 << 20);
  auto max = Load(dir / "max.tgz");
  ASSERT_TRUE(max.has_value()) << max.error().Text();
  // Chart.yaml is not among the plain files, so the zero file is at index 0.
  EXPECT_EQ((*max)->files.at(0).data.size(), 5u << 20);

  // A nested archive has a budget of its own: two sub-charts of 60 MiB each load.
  WriteZerosTgz(dir / "sub.tgz", 12, 5 << 20);
  // Twelve files of 5 MiB make 60 MiB per sub-chart and 120 MiB together, more than the 100 MiB
  // total. The load succeeds only if the count starts afresh for each nested archive and the
  // parent is charged just for the compressed bytes.
  WriteTgz(dir / "parent.tgz", {{"p/Chart.yaml", "name: p\nversion: 1.0.0\n"},
                                {"p/charts/a.tgz", ReadFile(dir / "sub.tgz")},
                                {"p/charts/b.tgz", ReadFile(dir / "sub.tgz")}});
  auto parent = Load(dir / "parent.tgz");
  ASSERT_TRUE(parent.has_value()) << parent.error().Text();
  EXPECT_EQ((*parent)->dependencies().size(), 2u);
}

// One folder serves the whole test. After the good load, one obstacle at a time is added, checked
// and removed again, because a leftover would make the next load fail for the wrong reason.
TEST(ChartLoaderTest, FoldersFollowLinksAndHonourHelmignore) {
  TempDir dir;
  std::string top = dir / "web";
  WriteFile(top + "/Chart.yaml", "apiVersion: v2\nname: web\nversion: 1.0.0\n");
  WriteFile(top + "/.helmignore", "# comment\n*.bak\n/secret.txt\nlogs/\nci/*.yaml\n");
  WriteFile(top + "/templates/.hidden.yaml", "x");
  WriteFile(top + "/templates/ok.yaml", "x");
  WriteFile(top + "/templates/old.yaml.bak", "x");
  WriteFile(top + "/secret.txt", "x");
  WriteFile(top + "/docs/secret.txt", "kept: the rule has a leading slash");
  WriteFile(top + "/logs/a.txt", "x");
  WriteFile(top + "/ci/test.yaml", "x");
  WriteFile(top + "/ci/readme.md", "x");
  WriteFile(dir / "outside/shared.txt", "shared");
  WriteFile(dir / "outside/lib/helpers.tpl", "tpl");
  std::filesystem::create_symlink(dir / "outside/shared.txt", top + "/linked.txt");
  std::filesystem::create_symlink(dir / "outside/lib", top + "/templates/lib");

  auto got = LoadDir(top);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Linked content appears under the path of the link, not of its target, for the linked folder
  // here and the linked file below. The .helmignore file itself stays among the plain files.
  EXPECT_EQ(Names((*got)->templates), "templates/lib/helpers.tpl,templates/ok.yaml");
  EXPECT_EQ(Names((*got)->files), ".helmignore,ci/readme.md,docs/secret.txt,linked.txt");
  EXPECT_EQ((*got)->files[3].data, "shared");

  // The link points at a folder that contains it, so following it without a check would not end.
  // The error names the link and not its target.
  std::filesystem::create_symlink(top, top + "/templates/loop");
  auto loop = LoadDir(top);
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().Text(), "symbolic link cycle at " + top + "/templates/loop");
  std::filesystem::remove(top + "/templates/loop");

  std::filesystem::create_symlink(dir / "missing", top + "/dangling");
  auto dangling = LoadDir(top);
  ASSERT_FALSE(dangling.has_value());
  EXPECT_TRUE(
      dangling.error().Text().starts_with("error evaluating symlink " + top + "/dangling: "))
      << dangling.error().Text();
  std::filesystem::remove(top + "/dangling");

  // Opening a FIFO for reading normally waits for a writer, so it has to be refused by its file
  // type before its content is read.
  ASSERT_EQ(mkfifo((top + "/pipe").c_str(), 0644), 0);
  auto fifo = LoadDir(top);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().Text(),
            "cannot load irregular file " + top + "/pipe as it has file mode type bits set");
  std::filesystem::remove(top + "/pipe");

  WriteFile(top + "/docs/huge.bin", std::string((5 << 20) + 1, 'x'));
  auto huge = LoadDir(top);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Text(),
            "chart file \"huge.bin\" is larger than the maximum file size 5242880");
  std::filesystem::remove(top + "/docs/huge.bin");

  // Replaces the earlier rules, so this step has to stay last. A rule that can't be parsed fails
  // the load instead of being passed over.
  WriteFile(top + "/.helmignore", "templates/**\n");
  auto bad_rules = LoadDir(top);
  ASSERT_FALSE(bad_rules.has_value());
  EXPECT_EQ(bad_rules.error().Text(), "double-star (**) syntax is not supported");
}

TEST(InstallChecksTest, MissingSubChartsAndChartTypes) {
  auto chart = LoadFiles({{"Chart.yaml",
                           "apiVersion: v2\nname: web\nversion: 1.0.0\ndependencies:\n"
                           "- {name: db, alias: main}\n- {name: cache}\n- {name: queue}\n"},
                          {"charts/db/Chart.yaml", "name: db\nversion: 1.0.0\n"}});
  ASSERT_TRUE(chart.has_value()) << chart.error().Text();
  // db counts as present although it is declared with the alias main, because the match is by
  // name. The other two are reported in one message, not one error at a time.
  auto missing = CheckDependencies(**chart);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "found in Chart.yaml, but missing in charts/ directory: cache, queue");

  struct Case {
    std::string type;
    std::string error;  // empty when installable
  };
  // The comparison is case-sensitive: "Application" is refused, and the message repeats the type
  // as it was written. An empty type is installable, just like "application".
  for (const Case& c :
       std::vector<Case>{{"", ""},
                         {"application", ""},
                         {"library", "library charts are not installable"},
                         {"Application", "Application charts are not installable"}}) {
    SCOPED_TRACE(c.type);
    // The chart is built by hand with nothing but its type set, so the check can't depend on a
    // name, a version or any files.
    Chart ch;
    ch.metadata.type = c.type;
    auto got = CheckInstallable(ch);
    EXPECT_EQ(got.has_value() ? "" : got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace zarn::helm
