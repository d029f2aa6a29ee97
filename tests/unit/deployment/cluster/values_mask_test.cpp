/*
 * Checks that masking YAML values replaces scalars with *** while keys, tables and lists keep
 * their shape, by comparing the exact YAML that comes out.
 */
#include "deployment/cluster/values_mask.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/yaml/decode.h"

namespace zarn::deployment {
namespace {

// Null is the exception and stays null. Nil input prints as an empty table, and the mask is quoted
// because a plain * would start a YAML alias.
TEST(ValuesMaskTest, EveryScalarLeafIsMaskedAndTheShapeStays) {
  struct Case {
    std::string name;
    std::string values;  // YAML; empty: nil
    std::string want;
  } cases[] = {
      {"nil", "", "{}\n"},
      {"empty table", "{}", "{}\n"},
      {"scalars of every kind", "s: pw\ni: 5\nf: 1.5\nb: true\nnone: null\n",
       "b: '***'\nf: '***'\ni: '***'\nnone: null\ns: '***'\n"},
      {"nested tables and lists", "db:\n  users: [admin, {name: x, token: t}, [1]]\n  empty: []\n",
       "db:\n  empty: []\n  users:\n  - '***'\n  - name: '***'\n    token: '***'\n  - - '***'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto values = yaml::UnmarshalV2(c.values);
    ASSERT_TRUE(values) << values.error().Text();
    EXPECT_EQ(MaskedValuesYAML(*values), c.want);
  }
}

}  // namespace
}  // namespace zarn::deployment
