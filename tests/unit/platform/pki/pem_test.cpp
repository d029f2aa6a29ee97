/*
 * Checks that the PEM decoders skip text around blocks, keep the blocks in order with their type
 * and decoded bytes, and find nothing in unusable input.
 */
#include "platform/pki/pem.h"

#include <gtest/gtest.h>

namespace zarn::pki {
namespace {

TEST(PemTest, FirstBlockAfterLeadingTextAndAllBlocksInOrder) {
  std::string text =
      "comment line\n"
      "-----BEGIN FIRST-----\naGVsbG8=\n-----END FIRST-----\n"
      "between\n"
      "-----BEGIN CERTIFICATE-----\nd29ybGQ=\n-----END CERTIFICATE-----\n";
  auto first = DecodeFirstPem(text);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->type, "FIRST");
  EXPECT_EQ(first->bytes, "hello");
  auto all = DecodeAllPem(text);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].type, "CERTIFICATE");
  EXPECT_EQ(all[1].bytes, "world");
}

TEST(PemTest, NoBlock) {
  // No text at all, no markers, a block without its END line, and a closed block whose body is not
  // base64.
  for (std::string text : {"", "plain text\n", "-----BEGIN X-----\nnot closed\n",
                           "-----BEGIN X-----\n!!!!\n-----END X-----\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeFirstPem(text).has_value());
    EXPECT_TRUE(DecodeAllPem(text).empty());
  }
}

}  // namespace
}  // namespace zarn::pki
