/*
 * Tests that write small image layouts into a temporary folder and read them back through
 * ReadOciImage and StreamLayer. LayoutBuilder stores layers, config and manifest, and WriteIndex
 * then names the entry that ReadOciImage starts from, so it comes last in building a layout.
 * ReadOciImage yields the list of layers, and Collect streams one of them into memory for
 * comparison with the original tar. Tests that need an unusual or damaged layer fill in a
 * LayerBlob by hand and skip ReadOciImage. Failures are matched by a part of the error text and,
 * where a case names one, by a sentinel error.
 */
#include "platform/oci/oci_layout.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "support/fixture.h"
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

// Joins the streamed chunks and hands back the text, while the byte count or the error goes out
// through result. After a failure the text holds whatever arrived before the error, so callers
// look at result first.
std::string Collect(const std::string& dir, const LayerBlob& layer, Result<uint64_t>* result) {
  std::string out;
  *result = StreamLayer(dir, layer, [&](std::string_view c) -> Result<void> {
    // The bytes are copied here, so nothing depends on how long the view stays valid after the
    // callback returns.
    out.append(c);
    return {};
  });
  return out;
}

// Larger than one read chunk, so that decoders see their input in pieces.
std::string BigFile() {
  std::string s;
  // Stops at the first line that reaches 3 MiB (3 << 20 = 3145728 bytes), so the text ends a
  // little above that. The running number makes each line different, and a lost, repeated or
  // swapped piece would therefore show in a comparison.
  for (int i = 0; s.size() < (3u << 20); ++i) s += fmt::format("line {} of a layer file\n", i);
  return s;
}

TEST(OciLayoutTest, ReadsTheImageAndStreamsEachLayerUncompressed) {
  TempDir tmp;
  LayoutBuilder b(tmp.path());
  // One layer for each stored form. The two compressed ones hold big files so that their output
  // spans several chunks, and the texts differ so that mixed-up layers cannot compare equal.
  std::vector<TestLayer> layers = {
      {testing::Tar({{"a.txt", "plain"}}), testing::kLayerTar},
      {testing::Tar({{"big.txt", BigFile()}}), testing::kLayerGzip},
      {testing::Tar({{"z.txt", BigFile() + "zstd"}}), testing::kLayerZstd},
  };
  TestImage image = b.AddImage(layers);
  b.WriteIndex({image.descriptor});

  Result<OciImage> read = ReadOciImage(tmp.path());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->manifest_digest, image.descriptor["digest"]);
  EXPECT_EQ(read->config.digest, image.config_digest);
  EXPECT_EQ(read->config_data, image.config);
  ASSERT_EQ(read->layers.size(), layers.size());
  // Same order as the layers above. A layer added there needs an entry here too, or the loop reads
  // past the end of this array.
  const Compression kinds[] = {Compression::kNone, Compression::kGzip, Compression::kZstd};
  for (size_t i = 0; i < layers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read->layers[i].compression, kinds[i]);
    EXPECT_EQ(read->layers[i].diff_id, image.diff_ids[i]);
    Result<uint64_t> n;
    std::string data = Collect(tmp.path(), read->layers[i], &n);
    ASSERT_TRUE(n) << n.error().Text();
    // The count is of uncompressed bytes, so it is compared with the tar and not with the size in
    // the descriptor.
    EXPECT_EQ(*n, layers[i].tar.size());
    // Compared as a bool because EXPECT_EQ would print megabytes of text on a failure.
    EXPECT_TRUE(data == layers[i].tar);
  }
}

// The gzip format lets several members follow one another and defines the result as their joined
// output. A decoder that stops at the first end marker would deliver 5000 bytes here and miss the
// rest.
TEST(OciLayoutTest, ConcatenatedGzipMembersReadAsOneStream) {
  TempDir tmp;
  LayoutBuilder b(tmp.path());
  std::string tar = testing::Tar({{"a", BigFile()}, {"b", "second"}});
  // The cut at 5000 falls inside the data of file "a", well past its 512-byte tar header, so
  // neither member is a complete tar on its own.
  std::string stored = testing::Gzip(tar.substr(0, 5000)) + testing::Gzip(tar.substr(5000));
  b.AddBlob(stored);
  // The descriptor's digest and size describe the stored gzip bytes, while the last field, the
  // diff_id, is the digest of the uncompressed tar.
  LayerBlob layer{
      {testing::kLayerGzip, testing::Sha256(stored), static_cast<int64_t>(stored.size())},
      Compression::kGzip,
      testing::Sha256(tar)};
  Result<uint64_t> n;
  std::string data = Collect(tmp.path(), layer, &n);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_TRUE(data == tar);
}

#if defined(__x86_64__)
// Built only for x86_64 because the expected answer is fixed to amd64. The arm64 image stands
// first in the list, so a reader that simply takes the first entry fails.
TEST(OciLayoutTest, NestedIndexResolvesToThisMachinesPlatform) {
  TempDir tmp;
  LayoutBuilder b(tmp.path());
  TestImage arm = b.AddImage({{testing::Tar({{"arm", "1"}}), testing::kLayerGzip}}, "arm64");
  TestImage amd = b.AddImage({{testing::Tar({{"amd", "2"}}), testing::kLayerGzip}}, "amd64");
  Json nested = {{"schemaVersion", 2}, {"manifests", {arm.descriptor, amd.descriptor}}};
  std::string text = nested.dump();
  b.AddBlob(text);
  // index.json lists a single entry, itself an index, so the reader has to follow one more level
  // before it can choose a platform.
  b.WriteIndex({LayoutBuilder::Descriptor(testing::kIndexType, text)});

  Result<OciImage> read = ReadOciImage(tmp.path());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->manifest_digest, amd.descriptor["digest"]);
  EXPECT_EQ(read->config_data, amd.config);
}
#endif

// The media type is missing on both levels, so the reader must tell the nested index from the
// manifest by looking into the blobs.
TEST(OciLayoutTest, DescriptorWithoutMediaTypeIsReadByItsContent) {
  TempDir tmp;
  LayoutBuilder b(tmp.path());
  TestImage image = b.AddImage({{testing::Tar({{"f", "x"}}), testing::kLayerGzip}});
  Json nested = {{"schemaVersion", 2}, {"manifests", {image.descriptor}}};
  // Erased before dump(), since the digest and size taken below must cover the final text.
  nested["manifests"][0].erase("mediaType");
  std::string text = nested.dump();
  b.AddBlob(text);
  Json top = LayoutBuilder::Descriptor(testing::kIndexType, text);
  top.erase("mediaType");
  b.WriteIndex({top});

  Result<OciImage> read = ReadOciImage(tmp.path());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->manifest_digest, image.descriptor["digest"]);
}

// Each case breaks a good one-layer layout in one way.
TEST(OciLayoutTest, RejectsBrokenLayouts) {
  struct Case {
    std::string name;
    // Runs after the good layout and its index are complete, so it may delete, overwrite or
    // replace anything in them.
    std::function<void(LayoutBuilder&, const TestImage&)> mutate;
    std::string error;  // part of the error text
    // Left null where the case is known only by its text; the loop then skips the identity check.
    const Error* sentinel = nullptr;
  };
  // Finds the manifest blob through the digest in its descriptor. Several cases below capture this
  // lambda by reference, so it has to outlive the table.
  auto manifest_path = [](LayoutBuilder& b, const TestImage& img) {
    return b.BlobPath(img.descriptor["digest"]);
  };
  const std::vector<Case> cases = {
      {"no oci-layout file",
       [](LayoutBuilder& b, const TestImage&) { std::filesystem::remove(b.dir() + "/oci-layout"); },
       "/oci-layout: No such file or directory"},
      {"no index.json",
       [](LayoutBuilder& b, const TestImage&) { std::filesystem::remove(b.dir() + "/index.json"); },
       "/index.json: No such file or directory"},
      {"two images",
       [](LayoutBuilder& b, const TestImage& img) {
         TestImage other = b.AddImage({{testing::Tar({{"o", "o"}}), testing::kLayerTar}});
         b.WriteIndex({img.descriptor, other.descriptor});
       },
       "more than one image in oci, choose an image", &ErrMoreThanOneImage()},
      {"no image", [](LayoutBuilder& b, const TestImage&) { b.WriteIndex({}); },
       "no image in oci layout", &ErrNoImage()},
      {"missing manifest blob",
       [&](LayoutBuilder& b, const TestImage& img) {
         std::filesystem::remove(manifest_path(b, img));
       },
       "No such file or directory"},
      {"manifest bytes changed",
       [&](LayoutBuilder& b, const TestImage& img) {
         std::string path = manifest_path(b, img);
         std::string text = zarn::testing::ReadFile(path);
         // The searched text is 15 characters up to and including the colon, so +15 lands on the
         // digit 2. Swapping one digit keeps the length, which leaves the digest as the only thing
         // that is wrong.
         text[text.find("schemaVersion\":2") + 15] = '3';
         WriteFile(path, text);
       },
       "blob digest mismatch", &ErrBlobDigestMismatch()},
      {"manifest shorter than its descriptor",
       [&](LayoutBuilder& b, const TestImage& img) {
         std::string path = manifest_path(b, img);
         // Dropping the first byte makes the file one byte shorter than the size in the
         // descriptor, and the expected error is about the size, not the digest.
         WriteFile(path, zarn::testing::ReadFile(path).substr(1));
       },
       "bytes, its descriptor says"},
      {"digest that escapes the blobs folder",
       [](LayoutBuilder& b, const TestImage& img) {
         Json d = img.descriptor;
         // Joined to the blobs folder, the part after the colon would climb out of it. The
         // expected error concerns the digest itself, not a file that could not be opened.
         d["digest"] = "sha256:../../../../etc/passwd";
         b.WriteIndex({d});
       },
       "invalid checksum digest"},
      {"unknown layer media type",
       [](LayoutBuilder& b, const TestImage&) {
         // AddImage stores the tar unchanged for a type it does not know, so digests and sizes are
         // right and only the media type is refused.
         TestImage other = b.AddImage({{testing::Tar({{"o", "o"}}), "application/x-weird"}});
         b.WriteIndex({other.descriptor});
       },
       "unsupported media type: layer \"application/x-weird\"", &ErrUnsupportedMediaType()},
      {"index entry that is not a manifest",
       [](LayoutBuilder& b, const TestImage& img) {
         Json d = img.descriptor;
         d["mediaType"] = "application/vnd.oci.image.config.v1+json";
         b.WriteIndex({d});
       },
       "unsupported media type", &ErrUnsupportedMediaType()},
      {"config with fewer diff_ids than layers",
       [](LayoutBuilder& b, const TestImage&) {
         // Written by hand because AddImage adds one diff_id per layer. Each blob here matches its
         // descriptor, so the mismatch in number is the only fault.
         Json config = {{"rootfs", {{"type", "layers"}, {"diff_ids", Json::array()}}}};
         std::string text = config.dump();
         b.AddBlob(text);
         std::string layer = testing::Tar({{"x", "x"}});
         b.AddBlob(layer);
         Json manifest = {{"schemaVersion", 2},
                          {"config", LayoutBuilder::Descriptor(
                                         "application/vnd.oci.image.config.v1+json", text)},
                          {"layers", {LayoutBuilder::Descriptor(testing::kLayerTar, layer)}}};
         std::string mtext = manifest.dump();
         b.AddBlob(mtext);
         b.WriteIndex({LayoutBuilder::Descriptor(testing::kManifestType, mtext)});
       },
       "0 diff_ids for 1 layers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    LayoutBuilder b(tmp.path());
    TestImage img = b.AddImage({{testing::Tar({{"f", "data"}}), testing::kLayerGzip}});
    b.WriteIndex({img.descriptor});
    c.mutate(b, img);
    Result<OciImage> read = ReadOciImage(tmp.path());
    ASSERT_FALSE(read);
    // Only a part is compared because some messages carry the path of the temporary folder.
    EXPECT_NE(read.error().Text().find(c.error), std::string::npos) << read.error().Text();
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(read.error().Is(*c.sentinel));
    }
  }
}

// Layer faults show only while the layer streams.
TEST(OciLayoutTest, StreamLayerRejectsBrokenLayers) {
  const std::string tar = testing::Tar({{"f", BigFile()}});
  const std::string gz = testing::Gzip(tar);
  struct Case {
    std::string name;
    std::string stored;      // the blob on disk
    std::string media_type;  // decides the decoder
    std::string diff_id;
    int64_t size;  // of the descriptor
    std::string error;
  };
  std::string corrupt = gz;
  // XOR with a nonzero value changes the byte whatever it was, and the length stays the same, so
  // the size check cannot catch this case.
  corrupt[corrupt.size() / 2] ^= 0x55;
  // Apart from the first two rows, the digest and size match the stored bytes. The truncated blob,
  // for example, is described as half a file, so only the decoder can notice that data is missing.
  const std::vector<Case> cases = {
      {"blob bytes changed", corrupt, testing::kLayerGzip, testing::Sha256(tar),
       static_cast<int64_t>(gz.size()), "blob digest mismatch"},
      {"blob longer than its descriptor", gz, testing::kLayerGzip, testing::Sha256(tar),
       static_cast<int64_t>(gz.size()) - 1, "more than the"},
      {"uncompressed digest differs from the diff_id", gz, testing::kLayerGzip,
       testing::Sha256("other"), static_cast<int64_t>(gz.size()),
       "differs from the config's diff_id"},
      {"gzip type over a plain tar", tar, testing::kLayerGzip, testing::Sha256(tar),
       static_cast<int64_t>(tar.size()), "gzip:"},
      {"truncated gzip", gz.substr(0, gz.size() / 2), testing::kLayerGzip, testing::Sha256(tar),
       static_cast<int64_t>(gz.size() / 2), "gzip: unexpected end of data"},
      {"zstd type over gzip", gz, testing::kLayerZstd, testing::Sha256(tar),
       static_cast<int64_t>(gz.size()), "zstd:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    LayoutBuilder b(tmp.path());
    std::string digest = testing::Sha256(c.stored);
    // AddBlob names a blob by the hash of what it stores and so can never produce a mismatch. This
    // case writes the damaged bytes under the digest of the good ones instead.
    if (c.name == "blob bytes changed") {
      digest = testing::Sha256(gz);  // the descriptor names the original bytes
      WriteFile(b.BlobPath(digest), c.stored);
    } else {
      b.AddBlob(c.stored);
    }
    // Compression is set here because ReadOciImage is not involved. Whatever is not zstd counts as
    // gzip, which fits this table; an uncompressed case would need its own branch.
    LayerBlob layer{{c.media_type, digest, c.size},
                    c.media_type == testing::kLayerZstd ? Compression::kZstd : Compression::kGzip,
                    c.diff_id};
    Result<uint64_t> n;
    Collect(tmp.path(), layer, &n);
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().Text().find(c.error), std::string::npos) << n.error().Text();
  }
}

}  // namespace
}  // namespace zarn::oci
