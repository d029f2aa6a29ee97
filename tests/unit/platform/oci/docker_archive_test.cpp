/*
 * Checks the conversion of an OCI layout on disk into a docker-archive tar, written either to a
 * Sink or to a file. The tests build a small layout with LayoutBuilder, convert it, and read the
 * bytes back through libarchive to compare names, metadata and content with what went in. Layers
 * come first in the archive, then the config, then manifest.json, and several tests index entries
 * by that order. Failure cases look at what reached the sink or the disk, and the last test
 * compares the result with skopeo's, so it needs that program installed.
 */
#include "platform/oci/docker_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/process.h"
#include "support/source.h"
#include "unit/platform/oci/oci_test_layout.h"

namespace zarn::oci {
namespace {

using testing::Json;
using testing::LayoutBuilder;
using testing::TestImage;
using testing::TestLayer;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;

struct TarEntry {
  std::string name;
  int mode = 0;
  int64_t uid = -1, gid = -1, mtime = -1;
  std::string type;  // "file", "link -> target", "dir"
  std::string data;
};

// Reads a tar archive back with libarchive, strictly as a tar (no filters).
std::vector<TarEntry> ReadTar(const std::string& bytes) {
  std::vector<TarEntry> entries;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    TarEntry t;
    t.name = archive_entry_pathname(e);
    t.mode = archive_entry_perm(e);
    t.uid = archive_entry_uid(e);
    t.gid = archive_entry_gid(e);
    t.mtime = archive_entry_mtime(e);
    // The link target is read only for symlinks, because libarchive returns null for other entries
    // and adding null to a string is undefined.
    if (archive_entry_filetype(e) == AE_IFLNK) {
      t.type = std::string("link -> ") + archive_entry_symlink(e);
    } else {
      t.type = archive_entry_filetype(e) == AE_IFDIR ? "dir" : "file";
    }
    char buf[65536];
    la_ssize_t n;
    // archive_read_data returns 0 at the end of an entry and a negative code on error. Both end
    // the loop, so the check after it is what tells a damaged entry from a finished one.
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      t.data.append(buf, static_cast<size_t>(n));
    EXPECT_GE(n, 0) << archive_error_string(a);
    entries.push_back(std::move(t));
  }
  // The loop also stops on a broken header, and only ARCHIVE_EOF means the archive was read to its
  // end.
  EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return entries;
}

// Collects what is written in memory and can be told to fail. A negative fail_after_ means no
// limit.
class StringSink : public Sink {
 public:
  Result<void> Write(std::string_view data) override {
    // The limit is tested before appending and a write that would cross it is refused whole. With
    // a limit of 100000 and 99000 bytes held, a write of 2000 fails and data_ stays at 99000.
    if (fail_after_ >= 0 && static_cast<int64_t>(data_.size() + data.size()) > fail_after_) {
      return std::unexpected(PlainError("sink closed"));
    }
    data_.append(data);
    return {};
  }
  std::string data_;
  int64_t fail_after_ = -1;
};

// Repeatable text of at least 2 MiB, ending on a whole line. The numbered lines make each stretch
// differ, so blocks that are lost or swapped show up in a comparison.
std::string BigFile(char seed) {
  std::string s;
  for (int i = 0; s.size() < (2u << 20); ++i) s += fmt::format("{} line {}\n", seed, i);
  return s;
}

// Three layers in the three stored forms, the first repeated at the end.
struct Fixture {
  // Declaration order matters: b takes its path from tmp, and image is built from b and layers. On
  // destruction the directory goes last.
  TempDir tmp;
  LayoutBuilder b{tmp.path()};
  std::vector<TestLayer> layers = {
      {testing::Tar({{"etc/a", "alpha"}}), testing::kLayerGzip},
      {testing::Tar({{"big", BigFile('b')}}), testing::kLayerZstd},
      {testing::Tar({{"c", "plain layer"}}), testing::kLayerTar},
      {testing::Tar({{"etc/a", "alpha"}}), testing::kLayerGzip},
  };
  TestImage image = b.AddImage(layers);
  Fixture() { b.WriteIndex({image.descriptor}); }
};

TEST(DockerArchiveTest, FileAndSinkWriteTheSameDockerArchive) {
  Fixture f;
  StringSink sink;
  std::string report;
  Result<ArchiveStats> streamed =
      WriteDockerArchive(f.tmp.path(), "example.com/team/app:v1", sink, &report);
  ASSERT_TRUE(streamed) << streamed.error().Text();
  std::string file = f.tmp / "out.tar";
  Result<ArchiveStats> written =
      WriteDockerArchiveFile(f.tmp.path(), "example.com/team/app:v1", file);
  ASSERT_TRUE(written) << written.error().Text();
  std::string bytes = zarn::testing::ReadFile(file);
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not megabytes of
  // tar.
  EXPECT_TRUE(bytes == sink.data_) << "file and sink archives differ";
  EXPECT_EQ(written->bytes_written, bytes.size());
  EXPECT_EQ(streamed->bytes_written, bytes.size());
  EXPECT_EQ(bytes.size() % 512, 0u);
  // Sums three layers, not four: the last repeats the first and is not written a second time.
  EXPECT_EQ(written->layer_bytes,
            f.layers[0].tar.size() + f.layers[1].tar.size() + f.layers[2].tar.size());

  std::vector<std::string> layer_names;
  // This list has four names, the fourth equal to the first. The archive holds one file for both,
  // but the manifest's Layers must still name it twice to keep the image's layer order.
  for (const std::string& id : f.image.diff_ids) layer_names.push_back(testing::Hex(id) + ".tar");
  std::string config_name = testing::Hex(f.image.config_digest) + ".json";

  std::vector<TarEntry> entries = ReadTar(bytes);
  std::vector<std::string> names;
  for (const TarEntry& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{layer_names[0], layer_names[1], layer_names[2],
                                             config_name, "manifest.json"}));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    EXPECT_EQ(entries[i].type, "file");
    // Fixed mode, owner and time make the archive depend on the image alone, so converting the
    // same layout again gives the same bytes.
    EXPECT_EQ(entries[i].mode, 0444);
    EXPECT_EQ(entries[i].uid, 0);
    EXPECT_EQ(entries[i].gid, 0);
    EXPECT_EQ(entries[i].mtime, 0);
    if (i < 3) {
      EXPECT_TRUE(entries[i].data == f.layers[i].tar);
    }
  }
  EXPECT_EQ(entries[3].data, f.image.config);
  Json expected = Json::array({{{"Config", config_name},
                                {"RepoTags", {"example.com/team/app:v1"}},
                                {"Layers", layer_names}}});
  EXPECT_EQ(Json::parse(entries[4].data), expected);
  // Looks at the raw text, so Config must be written as the first key whatever parsing does with
  // key order.
  EXPECT_EQ(entries[4].data.substr(0, 11), R"([{"Config":)");

  Json manifest = Json::parse(
      zarn::testing::ReadFile(f.b.BlobPath(f.image.descriptor["digest"].get<std::string>())));
  std::string expected_report;
  // One report line per manifest layer, in order. The stored size is the blob's size from its
  // descriptor, the uncompressed size is that of the plain tar, and the repeated layer at index 3
  // gets a line without sizes.
  for (size_t i = 0; i < f.layers.size(); ++i) {
    const Json& l = manifest["layers"][i];
    expected_report +=
        i == 3 ? fmt::format("Copying blob {} (already written)\n", l["digest"].get<std::string>())
               : fmt::format("Copying blob {} ({} stored, {} uncompressed)\n",
                             l["digest"].get<std::string>(), l["size"].get<int64_t>(),
                             f.layers[i].tar.size());
  }
  expected_report +=
      "Copying config " + f.image.config_digest + "\nWriting manifest to image destination\n";
  EXPECT_EQ(report, expected_report);
}

TEST(DockerArchiveTest, RepoTagIsTheNormalisedReference) {
  struct Case {
    std::string tag;
    std::string repo_tags;  // JSON of RepoTags, or the error text
    bool ok;
  };
  // Short names gain docker.io/library and the tag latest, while a first part with a port is kept
  // as the registry. An empty tag is allowed and gives an empty RepoTags list. A digest is refused
  // with or without a tag, each with its own message.
  const std::vector<Case> cases = {
      {"nginx", R"(["docker.io/library/nginx:latest"])", true},
      {"nginx:1.25", R"(["docker.io/library/nginx:1.25"])", true},
      {"localhost:5000/team/app:v2", R"(["localhost:5000/team/app:v2"])", true},
      {"", "[]", true},
      {"Nginx:1", "repository name must be lowercase", false},
      {"nginx@sha256:" + std::string(64, 'a'), "reference does not include a tag", false},
      {"nginx:1@sha256:" + std::string(64, 'a'), "doesn't support digest references", false},
  };
  TempDir tmp;
  LayoutBuilder b(tmp.path());
  TestImage image = b.AddImage({{testing::Tar({{"f", "x"}}), testing::kLayerGzip}});
  b.WriteIndex({image.descriptor});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    StringSink sink;
    Result<ArchiveStats> r = WriteDockerArchive(tmp.path(), c.tag, sink);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << (r ? "" : r.error().Text());
    if (!c.ok) {
      EXPECT_NE(r.error().Text().find(c.repo_tags), std::string::npos) << r.error().Text();
      // A bad reference must be found before the first byte goes out, since a sink can't take data
      // back.
      EXPECT_TRUE(sink.data_.empty());
      continue;
    }
    std::vector<TarEntry> entries = ReadTar(sink.data_);
    ASSERT_FALSE(entries.empty());
    // manifest.json is the last entry, so back() finds it without a search by name.
    EXPECT_EQ(Json::parse(entries.back().data)[0]["RepoTags"].dump(), c.repo_tags);
  }
}

TEST(DockerArchiveTest, BrokenLayerSendsNothingOfItAndLeavesNoFile) {
  TempDir tmp;
  LayoutBuilder b(tmp.path());
  std::string tar = testing::Tar({{"f", BigFile('x')}});
  TestImage image = b.AddImage({{tar, testing::kLayerGzip}});
  b.WriteIndex({image.descriptor});
  // Same size, other content: only the diff_id check can tell.
  std::string other = tar;
  // Byte 600 lies beyond the first 512-byte header block, and flipping one bit leaves the length
  // unchanged.
  other[600] ^= 1;
  std::string stored = testing::Gzip(other);
  Json manifest = Json::parse(
      zarn::testing::ReadFile(b.BlobPath(image.descriptor["digest"].get<std::string>())));
  // The new descriptor fits the altered blob in digest and size, so the stored layer looks intact.
  // The config still has the old diff_id, which is where the mismatch appears.
  manifest["layers"][0] = LayoutBuilder::Descriptor(testing::kLayerGzip, stored);
  b.AddBlob(stored);
  std::string text = manifest.dump();
  b.AddBlob(text);
  // The manifest's digest changed with its layer entry, so the index has to point to the new one
  // or the old image would be converted.
  b.WriteIndex({LayoutBuilder::Descriptor(testing::kManifestType, text)});

  StringSink sink;
  std::string report;
  Result<ArchiveStats> r = WriteDockerArchive(tmp.path(), "a:1", sink, &report);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("differs from the config's diff_id"), std::string::npos)
      << r.error().Text();
  // Not even the layer's tar header may arrive, which means the uncompressed content has to be
  // verified in full before sending starts. The report line for the layer is held back in the same
  // way.
  EXPECT_TRUE(sink.data_.empty()) << sink.data_.size() << " bytes sent";
  EXPECT_EQ(report, "");

  std::string file = tmp / "out.tar";
  Result<ArchiveStats> f = WriteDockerArchiveFile(tmp.path(), "a:1", file);
  ASSERT_FALSE(f);
  // A failed conversion must not leave a partial archive under the requested name, where it could
  // be taken for a finished one.
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A sha512 diff_id makes a layer name longer than the 100 bytes of a ustar name field.
TEST(DockerArchiveTest, LongLayerNameSurvivesInAPaxRecord) {
  TempDir tmp;
  LayoutBuilder b(tmp.path());
  std::string tar = testing::Tar({{"f", "sha512 layer"}});
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(tar.data(), tar.size(), md, &n, EVP_sha512(), nullptr);
  // The diff_id is made by hand: the 64-byte digest becomes 128 hex digits, and with ".tar" the
  // name is the 132 characters checked below.
  std::string diff_id = "sha512:";
  for (unsigned int i = 0; i < n; ++i) diff_id += fmt::format("{:02x}", md[i]);
  std::string config = Json{{"rootfs", {{"type", "layers"}, {"diff_ids", {diff_id}}}}}.dump();
  b.AddBlob(config);
  b.AddBlob(tar);
  std::string manifest =
      Json{
          {"schemaVersion", 2},
          {"config", LayoutBuilder::Descriptor("application/vnd.oci.image.config.v1+json", config)},
          {"layers", {LayoutBuilder::Descriptor(testing::kLayerTar, tar)}}}
          .dump();
  b.AddBlob(manifest);
  b.WriteIndex({LayoutBuilder::Descriptor(testing::kManifestType, manifest)});

  StringSink sink;
  Result<ArchiveStats> r = WriteDockerArchive(tmp.path(), "a:1", sink);
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<TarEntry> entries = ReadTar(sink.data_);
  // One layer, the config and manifest.json. The pax record is not an entry of its own here,
  // because libarchive applies it to the layer's header and returns the full name.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, testing::Hex(diff_id) + ".tar");
  EXPECT_EQ(entries[0].name.size(), 132u);
  EXPECT_TRUE(entries[0].data == tar);
  EXPECT_EQ(Json::parse(entries[2].data)[0]["Layers"][0], entries[0].name);
}

TEST(DockerArchiveTest, SinkErrorStopsTheConversion) {
  Fixture f;
  StringSink sink;
  // The fixture's second layer is over 2 MiB uncompressed, so the limit is crossed partway through
  // the conversion. The sink's own error must come back unchanged.
  sink.fail_after_ = 100000;
  Result<ArchiveStats> r = WriteDockerArchive(f.tmp.path(), "a:1", sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sink closed");
  EXPECT_LE(sink.data_.size(), 100000u);
}

// The independent check: skopeo's own conversion of the same layout holds the same image.
TEST(DockerArchiveTest, SameImageAsSkopeoWrites) {
  TempDir tmp;
  // The layout has its own subdirectory, so the policy file and both archives lie outside it.
  LayoutBuilder b(tmp / "layout");
  std::vector<TestLayer> layers = {
      {testing::Tar({{"etc/os", "test"}, {"bin/sh", BigFile('s')}}), testing::kLayerGzip},
      {testing::Tar({{"app/x", "x"}}), testing::kLayerTar},
  };
  TestImage image = b.AddImage(layers);
  b.WriteIndex({image.descriptor});
  // skopeo refuses to copy without a trust policy. Passing one that accepts unsigned images also
  // makes the test independent of the machine's own policy.
  WriteFile(tmp / "policy.json", R"({"default":[{"type":"insecureAcceptAnything"}]})");

  std::string theirs = tmp / "skopeo.tar";
  auto run = zarn::testing::RunProcess({"skopeo", "--policy", tmp / "policy.json", "copy", "-q",
                                        "oci:" + b.dir(), "docker-archive:" + theirs + ":nginx:7"});
  ASSERT_EQ(run.exit_status, 0) << run.error << run.err;
  std::string ours = tmp / "ours.tar";
  Result<ArchiveStats> r = WriteDockerArchiveFile(b.dir(), "nginx:7", ours);
  ASSERT_TRUE(r) << r.error().Text();

  // Indexing by name leaves entry order out of the comparison, along with extra entries skopeo may
  // write that its manifest doesn't name.
  auto by_name = [](const std::string& path) {
    std::map<std::string, TarEntry> m;
    for (TarEntry& e : ReadTar(zarn::testing::ReadFile(path))) m[e.name] = std::move(e);
    return m;
  };
  std::map<std::string, TarEntry> their_entries = by_name(theirs);
  std::map<std::string, TarEntry> our_entries = by_name(ours);
  ASSERT_TRUE(their_entries.contains("manifest.json"));
  ASSERT_TRUE(our_entries.contains("manifest.json"));
  Json their_manifest = Json::parse(their_entries["manifest.json"].data);
  Json our_manifest = Json::parse(our_entries["manifest.json"].data);
  // Covers the config name, the layer names in order and RepoTags, so "nginx:7" must be normalised
  // just as skopeo does it.
  EXPECT_EQ(our_manifest, their_manifest);
  // Every file the manifest names holds the same bytes in both archives.
  std::vector<std::string> named = {their_manifest[0]["Config"]};
  for (const Json& l : their_manifest[0]["Layers"]) named.push_back(l);
  for (const std::string& name : named) {
    SCOPED_TRACE(name);
    // These checks have to precede the lookups: operator[] on a map inserts an empty entry for a
    // missing name, and two such entries would compare equal.
    ASSERT_TRUE(their_entries.contains(name));
    ASSERT_TRUE(our_entries.contains(name));
    EXPECT_TRUE(our_entries[name].data == their_entries[name].data);
    EXPECT_EQ(our_entries[name].mode, their_entries[name].mode);
  }
}

}  // namespace
}  // namespace zarn::oci
