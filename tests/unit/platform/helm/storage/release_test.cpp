#include "platform/helm/storage/release.h"

#include <gtest/gtest.h>

#include "platform/helm/storage/release_record.h"
#include "support/source.h"

namespace zarn::helm {
namespace {

const char* kFixtures = "tests/fixtures/helm/storage";

std::string Fixture(const std::string& rel) {
  return testing::ReadSourceFile(std::string(kFixtures) + "/" + rel);
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Helm's own record and JSON of one release (chart with templates, files, values, schema-less,
// custom labels): we read the record and write the JSON byte for byte.
TEST(ReleaseTest, ReadsHelmsRecordAndWritesHelmsJSON) {
  std::string want = Trim(Fixture("helm/release.json"));
  auto rel = DecodeRelease(Trim(Fixture("helm/record.txt")));
  ASSERT_TRUE(rel.has_value()) << rel.error().Text();
  EXPECT_EQ(rel->name, "subchart-rt");
  EXPECT_EQ(rel->version, 2);
  EXPECT_EQ(rel->Status(), kStatusDeployed);
  auto got = MarshalRelease(*rel);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, want);

  // The JSON alone reads back to the same text; so does a record of plain JSON (written before
  // records were compressed) and our own encoding.
  auto again = UnmarshalRelease(want);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(*MarshalRelease(*again), want);
  auto ours = EncodeRelease(*rel);
  ASSERT_TRUE(ours.has_value());
  auto back = DecodeRelease(*ours);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*MarshalRelease(*back), want);
}

}  // namespace
}  // namespace zarn::helm
