#include "platform/golang/base64.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/golang/quote.h"
#include "support/golden.h"

namespace zarn::golang {
namespace {

// Encoding and decoding in the four encodings against the Go reference program's answers
// (tests/reference/golden/golang/base64.tsv): padding, raw forms, line ends, trailing garbage and
// the byte offsets of the errors.
TEST(Base64Test, MatchesGo) {
  const std::map<std::string, Base64Encoding> encodings = {{"std", Base64Encoding::kStd},
                                                           {"url", Base64Encoding::kURL},
                                                           {"rawstd", Base64Encoding::kRawStd},
                                                           {"rawurl", Base64Encoding::kRawURL}};
  std::vector<std::string> rows = zarn::testing::ReadGoldenLines("golang/base64.tsv");
  ASSERT_GT(rows.size(), 100u);
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    std::vector<std::string> c = zarn::testing::SplitTabs(row);
    ASSERT_EQ(c.size(), 4u);
    Base64Encoding enc = encodings.at(c[1]);
    Result<std::string> in = Unquote(c[2]);
    ASSERT_TRUE(in.has_value());
    if (c[0] == "encode") {
      EXPECT_EQ(Quote(Base64Encode(*in, enc)), c[3]);
      continue;
    }
    Result<std::string> got = Base64Decode(*in, enc);
    if (c[3].starts_with("error: ")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ("error: " + got.error().Text(), c[3]);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(Quote(*got), c[3]);
    }
  }
}

}  // namespace
}  // namespace zarn::golang
