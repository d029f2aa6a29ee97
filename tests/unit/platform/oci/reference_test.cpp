/*
 * Tests of parsing and normalizing image names, driven mostly by a file of recorded answers. For
 * each row the same input goes through the plain parser, the normalizing one and the variants
 * built around them, and each result or error text is compared with a field of that row. The
 * remaining tests use short tables written by hand for the identity of errors, the limits of a tag
 * and the defaults filled in for short names.
 */
#include "platform/oci/reference.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/oci/digest.h"
#include "support/golden.h"
#include "support/source.h"

namespace zarn::oci {
namespace {

// Turns each pair of hex digits into one byte, so "6e67" gives "ng". An odd last digit is dropped,
// and a pair without any hex digit makes stoi throw.
std::string HexDecode(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<nlohmann::json> LoadGolden() {
  return zarn::testing::ReadJsonLines(
      zarn::testing::SourcePath("tests/reference/golden/reference/reference.jsonl"),
      "tests/reference/regen-reference.sh");
}

// A missing key reads as empty text, so a row without "tag" demands that the parsed tag is empty
// too.
std::string Field(const nlohmann::json& row, const char* key) {
  return row.contains(key) ? row[key].get<std::string>() : "";
}

// Every row of the golden file: what the reference parser of Docker's tools answers for one text.
TEST(ReferenceTest, MatchesGoldenAnswers) {
  std::vector<nlohmann::json> rows = LoadGolden();
  // Keeps an empty or cut-off golden file from passing, since the loop would then have little or
  // nothing to check.
  ASSERT_GT(rows.size(), 100u);
  for (const auto& row : rows) {
    // A JSON string cannot hold bytes that are not valid UTF-8, so a row may give its input in
    // hex, which then wins. The "input" key is still required for the trace line.
    std::string input =
        row.contains("inputHex") ? HexDecode(row["inputHex"]) : row["input"].get<std::string>();
    SCOPED_TRACE("input: " + row["input"].get<std::string>());

    auto parsed = Parse(input);
    // The "parse" field holds the error text when parseError is true and the printed reference
    // otherwise.
    if (row.value("parseError", false)) {
      ASSERT_FALSE(parsed.has_value()) << parsed->String();
      EXPECT_EQ(parsed.error().Text(), Field(row, "parse"));
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
      EXPECT_EQ(parsed->String(), Field(row, "parse"));
    }

    auto ref = ParseNormalizedNamed(input);
    auto normalized = NormalizeImageName(input);
    if (row.contains("error")) {
      ASSERT_FALSE(ref.has_value()) << ref->String();
      EXPECT_EQ(ref.error().Text(), Field(row, "error"));
      ASSERT_FALSE(normalized.has_value());
      EXPECT_EQ(normalized.error().Text(), Field(row, "error"));
      // The checks below read from ref, which holds no value in this branch.
      continue;
    }
    ASSERT_TRUE(ref.has_value()) << ref.error().Text();
    EXPECT_EQ(ref->String(), Field(row, "string"));
    EXPECT_EQ(ref->FamiliarString(), Field(row, "familiar"));
    EXPECT_EQ(ref->Name(), Field(row, "name"));
    EXPECT_EQ(ref->FamiliarName(), Field(row, "familiarName"));
    EXPECT_EQ(ref->domain, Field(row, "domain"));
    EXPECT_EQ(ref->path, Field(row, "path"));
    EXPECT_EQ(ref->tag, Field(row, "tag"));
    EXPECT_EQ(ref->digest, Field(row, "digest"));
    EXPECT_EQ(TagNameOnly(*ref).String(), Field(row, "tagNameOnly"));
    ASSERT_TRUE(normalized.has_value());
    // Compared with the same field as TagNameOnly above, which ties NormalizeImageName to
    // ParseNormalizedNamed followed by TagNameOnly.
    EXPECT_EQ(*normalized, Field(row, "tagNameOnly"));

    auto named = ParseNamed(input);
    // For success the file records just "ok", so only the error text is compared in detail.
    EXPECT_EQ(named ? "ok" : named.error().Text(), Field(row, "parseNamed"));
    auto docker = ParseDockerRef(input);
    // The "error: " prefix lets one field carry both outcomes without confusing them.
    EXPECT_EQ(docker ? docker->String() : "error: " + docker.error().Text(),
              Field(row, "dockerRef"));
  }
}

TEST(ReferenceTest, ErrorsAreSentinels) {
  struct Case {
    std::string input;
    const Error& want;
  };
  std::string hex64(64, 'a');
  // Each digest is wrong in one respect. substr(1) leaves 63 digits, one short for sha256, the
  // capital letters have the right length but the wrong case, and substr(32) leaves the 32 digits
  // of a proper md5, so only the algorithm is refused.
  std::vector<Case> cases = {
      {"a//b", ErrReferenceInvalidFormat()},
      {std::string(300, 'b'), ErrNameTooLong()},
      {"nginx@sha256:" + hex64.substr(1), ErrDigestInvalidLength()},
      {"nginx@sha256:" + std::string(64, 'A'), ErrDigestInvalidFormat()},
      {"nginx@md5:" + hex64.substr(32), ErrDigestUnsupported()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto ref = ParseNormalizedNamed(c.input);
    ASSERT_FALSE(ref.has_value());
    EXPECT_TRUE(ref.error().Is(c.want)) << ref.error().Text();
  }
  // These two stay out of the table because they call other functions than ParseNormalizedNamed.
  EXPECT_TRUE(Parse("").error().Is(ErrNameEmpty()));
  EXPECT_TRUE(ParseNamed("nginx").error().Is(ErrNameNotCanonical()));
}

TEST(ReferenceTest, WithTagChecksTheTag) {
  auto ref = ParseNormalizedNamed("localhost:5000/app@sha256:" + std::string(64, 'f'));
  ASSERT_TRUE(ref.has_value());
  auto tagged = WithTag(*ref, "v1.2_rc-1");
  ASSERT_TRUE(tagged.has_value());
  // The tag goes between name and digest, and the digest is kept. The colon before the port must
  // not be taken for the start of a tag.
  EXPECT_EQ(tagged->String(), "localhost:5000/app:v1.2_rc-1@sha256:" + std::string(64, 'f'));
  // Covers an empty tag, a bad first character, separators inside the tag, and 129 characters, one
  // more than the 128 accepted below.
  for (const std::string& bad :
       std::vector<std::string>{"", "-x", ".x", "a:b", "a/b", std::string(129, 't')}) {
    SCOPED_TRACE(bad);
    auto r = WithTag(*ref, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrTagInvalidFormat()));
  }
  EXPECT_TRUE(WithTag(*ref, std::string(128, 't')).has_value());
}

TEST(ReferenceTest, NormalizeImageNameOfManifestImages) {
  struct Case {
    std::string image, want;
  };
  // The first part counts as a registry when it has a dot or a port or is "localhost", so
  // "bitnami" stays part of the path. A single name on Docker Hub gains "library/", and a missing
  // tag becomes "latest".
  std::vector<Case> cases = {
      {"nginx", "docker.io/library/nginx:latest"},
      {"busybox:1.31", "docker.io/library/busybox:1.31"},
      {"bitnami/redis:7", "docker.io/bitnami/redis:7"},
      {"index.docker.io/nginx", "docker.io/library/nginx:latest"},
      {"registry.local:5000/app", "registry.local:5000/app:latest"},
      {"localhost/app:1", "localhost/app:1"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeImageName(c.image);
    ASSERT_TRUE(got.has_value()) << c.image;
    EXPECT_EQ(*got, c.want);
  }
  auto bad = NormalizeImageName("Nginx:1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid reference format: repository name must be lowercase");
}

}  // namespace
}  // namespace zarn::oci
