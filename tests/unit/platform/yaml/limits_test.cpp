// Hostile and oversized input: nesting, alias expansion, bad encodings, huge scalars and maps.

#include <gtest/gtest.h>

#include <string>

#include "platform/yaml/yaml.h"

namespace zarn::yaml {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string ErrorOf(const Result<value::Value>& r) { return r ? "ok" : r.error().Text(); }

TEST(YamlLimitsTest, NestingDepth) {
  std::string flow_ok = Repeat("[", 1000) + Repeat("]", 1000);
  ASSERT_TRUE(UnmarshalV2(flow_ok)) << ErrorOf(UnmarshalV2(flow_ok));
  // The deepest allowed tree goes through every consumer in this library.
  auto sigs = Unmarshal(flow_ok);
  ASSERT_TRUE(sigs);
  EXPECT_TRUE(Marshal(*sigs));

  EXPECT_EQ(ErrorOf(UnmarshalV2(Repeat("[", 1001))), "yaml: exceeded max depth of 1000");
  std::string block;
  for (int i = 0; i < 1001; ++i) block += std::string(i, ' ') + "k:\n";
  EXPECT_EQ(ErrorOf(UnmarshalV2(block)), "yaml: line 1001: exceeded max depth of 1000");

  DecodeOptions small;
  small.limits.max_depth = 3;
  EXPECT_TRUE(UnmarshalV2("a: {b: [c]}", small));
  EXPECT_EQ(ErrorOf(UnmarshalV2("a: {b: [[c]]}", small)), "yaml: exceeded max depth of 3");
}

TEST(YamlLimitsTest, AliasChainsDeeperThanTheDocumentAreRefused) {
  // Each anchor nests the previous one, so the document is two levels deep while its expansion
  // goes 80 deep. Plain scalars first keep the share of alias expansion below yaml.v2's limit.
  std::string doc = "- [" + Repeat("0, ", 5000) + "0]\n- &a0 x\n";
  for (int i = 1; i < 80; ++i) {
    doc += "- &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";
  }
  DecodeOptions options;
  options.limits.max_depth = 50;
  EXPECT_EQ(ErrorOf(UnmarshalV2(doc, options)), "yaml: exceeded max depth of 50");
  options.limits.max_depth = 100;
  EXPECT_TRUE(UnmarshalV2(doc, options));
}

TEST(YamlLimitsTest, BillionLaughsFailsEarly) {
  std::string doc =
      "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  std::string prev = "a";
  for (char c = 'b'; c <= 'z'; ++c) {
    std::string name(1, c);
    doc += name + ": &" + name + " [" + Repeat("*" + prev + ",", 8) + "*" + prev + "]\n";
    prev = name;
  }
  // 9^25 strings if expanded; the alias ratio rule stops it after a few thousand steps.
  EXPECT_EQ(ErrorOf(UnmarshalV2(doc)), "yaml: document contains excessive aliasing");
  EXPECT_EQ(ErrorOf(Unmarshal(doc)),
            "error converting YAML to JSON: yaml: document contains excessive aliasing");
}

TEST(YamlLimitsTest, CopiesOfAliasedTextAreBounded) {
  // Few aliases of one big scalar pass yaml.v2's ratio rule; the copies they make are limited.
  std::string big(8u << 20, 'x');
  std::string doc = "a: &big " + big + "\nb: [" + Repeat("*big, ", 40) + "end]\nc: [" +
                    Repeat("1, ", 60) + "1]\n";
  EXPECT_EQ(ErrorOf(UnmarshalV2(doc)), "yaml: document contains excessive aliasing");
  // A handful of copies is fine.
  std::string few = "a: &big " + big + "\nb: [*big, *big]\n";
  auto v = UnmarshalV2(few);
  ASSERT_TRUE(v) << ErrorOf(v);
}

TEST(YamlLimitsTest, RecursiveAliasesAreErrors) {
  EXPECT_EQ(ErrorOf(UnmarshalV2("a: &x [1, *x]")), "yaml: anchor 'x' value contains itself");
  EXPECT_EQ(ErrorOf(UnmarshalV2("a: &x {b: *x}")), "yaml: anchor 'x' value contains itself");
  EXPECT_EQ(ErrorOf(UnmarshalV2("a: &x {<<: *x}")), "yaml: anchor 'x' value contains itself");
}

// Each plain scalar ending in ":" costs libyaml one more reading of the text; the work of all
// readings together is bounded, after which the error stands.
TEST(YamlLimitsTest, RereadingForScannerSpotsIsBounded) {
  std::string many = "a: [" + Repeat("x:, ", 2000) + "z]\n";
  auto v = UnmarshalV2(many);
  ASSERT_TRUE(v) << ErrorOf(v);
  std::string dump = DumpValue(*v);
  EXPECT_TRUE(dump.starts_with("{string(\"a\"): [string(\"x:\"), string(\"x:\"), "));
  EXPECT_TRUE(dump.ends_with("string(\"x:\"), string(\"z\")]}"));
  size_t count = 0;
  for (size_t at = dump.find("x:"); at != std::string::npos; at = dump.find("x:", at + 1)) ++count;
  EXPECT_EQ(count, 2000u);
  // Tags are all fixed in one reading.
  EXPECT_TRUE(UnmarshalV2("a: [" + Repeat("!!str, x, ", 20000) + "y]\n"));

  std::string too_many = "a: [" + Repeat("x:, ", 40000) + "y]\n";
  EXPECT_EQ(ErrorOf(UnmarshalV2(too_many)), "yaml: found unexpected ':'");
}

TEST(YamlLimitsTest, BadEncodings) {
  struct Case {
    std::string name, text, error;
  };
  const Case cases[] = {
      {"invalid lead byte", "a: \xff\n", "yaml: invalid leading UTF-8 octet"},
      {"invalid trailing byte", "a: \xc3\x28\n", "yaml: invalid trailing UTF-8 octet"},
      {"truncated sequence", "a: \xe2\x82", "yaml: incomplete UTF-8 octet sequence"},
      {"control character", "a: b\x01\n", "yaml: control characters are not allowed"},
      {"nul byte", std::string("a: b\0c\n", 7), "yaml: control characters are not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(UnmarshalV2(c.text)), c.error);
  }
}

TEST(YamlLimitsTest, TwentyMegabyteScalar) {
  std::string text(20u << 20, 'a');
  for (size_t i = 100; i < text.size(); i += 100) text[i] = ' ';
  for (std::string doc : {"big: " + text + "\n", "big: \"" + text + "\"\n"}) {
    auto v = UnmarshalV2(doc);
    ASSERT_TRUE(v) << ErrorOf(v);
    const value::Value* big = v->AsAnyMap()->Find(value::Value("big"));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->AsString(), text);
  }
  value::Value m = value::Value::NewMap();
  m.AsMap()->items["big"] = value::Value(text);
  auto out = Marshal(m);
  ASSERT_TRUE(out);
  // Folded at spaces past column 80, so one line per 100 characters or so.
  EXPECT_GT(out->size(), text.size());
  auto back = Unmarshal(*out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AsMap()->items["big"].AsString(), text);
}

TEST(YamlLimitsTest, HugeFlatMappingWithRepeatedKeys) {
  std::string doc;
  for (int i = 0; i < 200000; ++i)
    doc += "k" + std::to_string(i % 150000) + ": " + std::to_string(i) + "\n";
  auto v = UnmarshalV2(doc);
  ASSERT_TRUE(v) << ErrorOf(v);
  const auto& items = v->AsAnyMap()->items;
  EXPECT_EQ(items.size(), 150000u);
  EXPECT_EQ(*v->AsAnyMap()->Find(value::Value("k7")), value::Value::Int(150007));
  auto strict = UnmarshalV2(doc, {.strict = true, .limits = {}});
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().Text().starts_with(
      "yaml: unmarshal errors:\n  line 150001: key \"k0\" already set in map\n"));
}

}  // namespace
}  // namespace zarn::yaml
