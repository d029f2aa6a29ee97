// The library's own interface beyond what the goldens pin: resolution helpers, conversions for
// the callers that decode into records, node dumps, streams and the encoders' refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/yaml/decode.h"
#include "platform/yaml/yaml.h"

namespace zarn::yaml {
namespace {

using value::Value;

// Puts success and failure into one string, so a single comparison covers both and a mismatch
// prints the actual error.
std::string Show(const Result<Value>& r) {
  return r ? DumpValue(*r) : "error: " + r.error().Text();
}
std::string ShowText(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Text(); }

// Each text is checked from both sides: the value it gets as a plain scalar under YAML 1.1 rules,
// and whether a string with that text has to be quoted.
TEST(YamlResolveTest, PlainScalars) {
  struct Case {
    const char* text;
    const char* dump;
    bool needs_quotes;
  };
  // Near misses sit beside the matches. 0777 is octal, 7*64 + 7*8 + 7 = 511, but 09 has a digit
  // that octal lacks and becomes the float 9. 1e400 is too large for a double and stays a string,
  // and 2001-02-29 is no date because 2001 is not a leap year.
  const Case cases[] = {
      {"yes", "bool(true)", true},
      {"Off", "bool(false)", true},
      {"yES", "string(\"yES\")", false},
      {"~", "nil", true},
      {"", "nil", true},
      {"0777", "int(511)", true},
      {"0x_1F", "int(31)", true},
      {"-0b101", "int(-5)", true},
      {"09", "float64(9)", true},
      {"1e3", "float64(1000)", true},
      {".5", "float64(0.5)", true},
      {"-.Inf", "float64(-Inf)", true},
      {"1e400", "string(\"1e400\")", false},
      {"18446744073709551615", "uint64(18446744073709551615)", true},
      {"2001-12-14", "string(\"2001-12-14\")", true},
      {"2001-02-29", "string(\"2001-02-29\")", false},
      {"190:20:30", "string(\"190:20:30\")", true},
      {"<<", "string(\"<<\")", false},
      {"1.2.3", "string(\"1.2.3\")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DumpValue(ResolveScalar11(c.text)), c.dump);
    // The two answers can part ways: 2001-12-14 and 190:20:30 resolve to strings here and still
    // ask for quotes.
    EXPECT_EQ(NeedsQuotingAsString(c.text), c.needs_quotes);
  }
}

TEST(YamlResolveTest, ExplicitTags) {
  auto dump = [](std::string_view tag, std::string_view text) {
    // The final false says that the text was not written plain, which turns off the guessing of a
    // type for untagged text.
    auto r = ResolveScalar(tag, text, false);
    return r ? DumpValue(r->value) : "error: " + r.error().Text();
  };
  EXPECT_EQ(dump(kStrTag, "123"), "string(\"123\")");
  EXPECT_EQ(dump(kFloatTag, "7"), "float64(7)");
  EXPECT_EQ(dump(kBinaryTag, "aGk="), "string(\"hi\")");
  EXPECT_EQ(dump("!custom", "yes"), "string(\"yes\")");
  EXPECT_EQ(dump("", "yes"), "string(\"yes\")");  // quoted: not plain
  // The text is first resolved by its own form, a float, and then refused as an integer, which is
  // why the message names both tags.
  EXPECT_EQ(dump(kIntTag, "1.5"), "error: yaml: cannot decode !!float `1.5` as a !!int");
  EXPECT_EQ(dump(kBinaryTag, "a"), "error: yaml: !!binary value contains invalid base64 data");
}

TEST(YamlConvertTest, ToStringMapRecursive) {
  auto v = UnmarshalV2(
      "1: int\ntrue: bool\n1.5: float\n1e6: big\n~: nil key\nlist: [1, ~, {x: ~, 2: why}]\n"
      "nested: {a: {b: 0x10}}\n");
  ASSERT_TRUE(v);
  // Keys turn into their Go text, so 1e6 becomes "1e+06", and are listed in byte order. Nil
  // becomes the string "<nil>" both as a key and as a value, inside lists too, while other scalar
  // values keep their kind: 0x10 stays the int 16.
  EXPECT_EQ(DumpValue(ToStringMapRecursive(*v)),
            "map{string(\"1\"): string(\"int\"), string(\"1.5\"): string(\"float\"), "
            "string(\"1e+06\"): string(\"big\"), string(\"<nil>\"): string(\"nil key\"), "
            "string(\"list\"): [int(1), string(\"<nil>\"), map{string(\"2\"): string(\"why\"), "
            "string(\"x\"): string(\"<nil>\")}], string(\"nested\"): map{string(\"a\"): "
            "map{string(\"b\"): int(16)}}, string(\"true\"): string(\"bool\")}");
  // Input that is not a map gives an empty map, not an error, so a caller cannot tell the two
  // apart from the result.
  EXPECT_EQ(DumpValue(ToStringMapRecursive(Value("not a map"))), "map{}");
}

TEST(YamlConvertTest, FormatScalar) {
  auto v = UnmarshalV2(
      "[1.5, 0.25, 1000000.0, 1e-05, -3, 18446744073709551615, ~, yes, {b: [x, z], a: 1}]");
  ASSERT_TRUE(v);
  std::string out;
  // Floats print as Go prints them, so 1000000.0 gives 1e+06. The last item shows that containers
  // are accepted as well, with keys sorted: a comes before b although b was written first.
  for (const Value& item : v->AsList()->items) out += FormatScalar(item) + "|";
  EXPECT_EQ(out, "1.5|0.25|1e+06|1e-05|-3|18446744073709551615|<nil>|true|map[a:1 b:[x z]]|");
}

TEST(YamlConvertTest, CoerceToJSONString) {
  auto v =
      UnmarshalV2("[1.0, 1.10, 010, 1e6, 3.14159265358979, 18446744073709551615, no, text, ~]");
  ASSERT_TRUE(v);
  std::string out;
  for (const Value& item : v->AsList()->items) {
    auto s = CoerceToJSONString(item);
    // An empty result means that the value is not coerced, as for text and nil, and shows as "-".
    // Numbers are formatted from their decoded value: 010 is octal and gives 8, 1.10 loses its
    // zero, and 3.14159265358979 shrinks to 3.1415927, the shortest text that identifies it as a
    // 32-bit float.
    out += (s ? *s : "-") + "|";
  }
  EXPECT_EQ(out, "1|1.1|8|1e+06|3.1415927|18446744073709551615|false|-|-|");
}

TEST(YamlConvertTest, JSONKeysAndValues) {
  // Runs decoding and JSON conversion in turn and reports the first error, so a case can fail in
  // either step.
  auto keys = [](const char* doc) {
    auto v = UnmarshalV2(doc);
    if (!v) return "error: " + v.error().Text();
    auto j = ToJSONCompatible(*v);
    return j ? DumpValue(*j) : "error: " + j.error().Text();
  };
  // JSON object keys must be strings, so numbers and booleans become text; infinity takes its YAML
  // spelling.
  EXPECT_EQ(keys("{1: a, 2.5: b, .inf: c, false: d}"),
            "map{string(\".inf\"): string(\"c\"), string(\"1\"): string(\"a\"), string(\"2.5\"): "
            "string(\"b\"), string(\"false\"): string(\"d\")}");
  EXPECT_EQ(keys("{~: x}"),
            "error: Unsupported map key of type: %!s(<nil>), key: <nil>, value: \"x\"");
  // An integer key too large for int64 arrives as uint64 and is refused, although the int key
  // above is accepted. The message shows key and value in Go syntax, hence the hexadecimal key.
  EXPECT_EQ(keys("{18446744073709551615: [1, {a: 2}]}"),
            "error: Unsupported map key of type: uint64, key: 0xffffffffffffffff, value: "
            "[]interface {}{1, map[interface {}]interface {}{\"a\":2}}");

  // The round trip does not keep kinds: 1 comes back as a float, 2^64 - 1 is rounded to the
  // nearest double, which is 2^64, and the invalid byte 0xff is replaced by U+FFFD, three bytes in
  // UTF-8.
  Value list = Value::NewList({Value::Int(1), Value::Uint64(18446744073709551615u), Value("\xff")});
  EXPECT_EQ(Show(JSONRoundTrip(list)),
            "[float64(1), float64(1.8446744073709552e+19), string(\"\xEF\xBF\xBD\")]");
  // JSON has no notation for NaN, so the encoding half fails.
  EXPECT_EQ(Show(JSONRoundTrip(Value::Float64(NAN))), "error: json: unsupported value: NaN");
}

TEST(YamlConvertTest, UnmarshalTargets) {
  // Empty text is nil by itself; the target decides whether the caller gets an empty map, an empty
  // list or that nil.
  EXPECT_EQ(Show(Unmarshal("", {.target = JSONTarget::kMap})), "map{}");
  EXPECT_EQ(Show(Unmarshal("", {.target = JSONTarget::kSlice})), "[]");
  EXPECT_EQ(Show(Unmarshal("")), "nil");
  // A default-constructed view has no data pointer; libyaml must not see it.
  EXPECT_EQ(Show(UnmarshalV2(std::string_view{})), "nil");
  EXPECT_EQ(Show(Unmarshal("x", {.target = JSONTarget::kMap})),
            "error: error unmarshaling JSON: while decoding JSON: json: cannot unmarshal string "
            "into Go value of type map[string]interface {}");
  // Strict mode finds the repeated key while reading the YAML, before the JSON target matters, so
  // the message carries the conversion prefix and not the unmarshaling one.
  EXPECT_EQ(Show(Unmarshal("a: 1\na: 2", {.strict = true, .target = JSONTarget::kMap})),
            "error: error converting YAML to JSON: yaml: unmarshal errors:\n  line 2: key \"a\" "
            "already set in map");
}

TEST(YamlNodeTest, TreeAndStreams) {
  auto doc = Parse("a: &x 'q'\nb: [*x, !!int \"7\"]\nc: |\n  lit\n? >\n  f\n: ~\n");
  ASSERT_TRUE(doc) << doc.error().Text();
  // The dump marks each scalar with its style: P for plain, S and D for single and double quotes,
  // L for literal and F for folded blocks. Tags and aliases are shown as written, not resolved.
  EXPECT_EQ(DumpNode(doc->root()),
            "{P\"a\": S\"q\", P\"b\": [*x, !tag:yaml.org,2002:int D\"7\"], P\"c\": L\"lit\\n\", "
            "F\"f\\n\": P\"~\"}");
  // A mapping's children alternate between key and value, so index 3 is the value of b and index 1
  // the value of a. Lines count from zero, so the second line is 1.
  EXPECT_EQ(doc->root()->children[3]->line, 1u);
  // An alias points at the anchored node itself, not at a copy of it.
  EXPECT_EQ(doc->root()->children[3]->children[0]->target, doc->root()->children[1]);

  auto empty = Parse("# only a comment\n");
  ASSERT_TRUE(empty);
  // Text without any document succeeds with a null root, so callers must check root before using
  // it.
  EXPECT_EQ(empty->root(), nullptr);

  auto all = ParseAll("a: 1\n---\n- b\n---\n");
  ASSERT_TRUE(all);
  // The last "---" opens a document without content, and it still counts. Its root is an empty
  // plain scalar that reads as null, unlike the null pointer for the comment-only text above.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(DumpNode((*all)[1].root()), "[P\"b\"]");
  EXPECT_EQ(DumpNode((*all)[2].root()), "P\"\"");
  EXPECT_TRUE((*all)[2].root()->IsNullScalar());

  // The first document alone is read by Parse; ParseAll reads on and fails.
  EXPECT_TRUE(Parse("a: 1\n---\nb: [\n"));
  auto broken = ParseAll("a: 1\n---\nb: [\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "yaml: line 3: did not find expected node content");
}

// The spots where libyaml and yaml.v2 tokenize differently are read as yaml.v2 does, with the
// node styles, tags and lines of yaml.v2's tree (the goldens pin the decoded values).
TEST(YamlNodeTest, ScannerSpotsKeepStylesTagsAndLines) {
  struct Case {
    const char* name;
    const char* text;
    const char* dump;
  };
  const Case cases[] = {
      {"plain scalars ending in ':' stay plain", "[C:, 'D:', E:]", "[P\"C:\", S\"D:\", P\"E:\"]"},
      {"a quote inside such a scalar", "{a: it's:}", "{P\"a\": P\"it's:\"}"},
      {"tags take in ',' '[' ']'", "[!!str, x, !a[b] y]",
       "[!tag:yaml.org,2002:str, P\"x\", !!a[b] P\"y\"]"},
      // Every kind of edit in one text, so that each moves the others' places.
      {"all edits at once", "a: \"\\'\"\nb: [!!str, c:, \"\\'x\"]\nd: [e:]\n",
       "{P\"a\": D\"'\", P\"b\": [!tag:yaml.org,2002:str, P\"c:\", D\"'x\"], P\"d\": [P\"e:\"]}"},
      {"an empty key ends the document", "{}: x\n", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.text);
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_EQ(DumpNode(doc->root()), c.dump);
  }

  auto lines = Parse("a: [x,\n  b:,\n  !!str, c]\nd: e\n");
  ASSERT_TRUE(lines) << lines.error().Text();
  EXPECT_EQ(lines->root()->children[1]->children[1]->line, 1u);
  EXPECT_EQ(lines->root()->children[1]->children[2]->line, 2u);
  EXPECT_EQ(lines->root()->children[3]->line, 3u);

  // yaml.v2 reads one document there; a stream reader meets the key indicator next.
  auto stream = ParseAll("---\n{}: x\n");
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().Text(), "yaml: line 1: did not find expected <document start>");
}

// Has no fields to offer, so an encoder can learn nothing from it but its type name, which the
// refusal is expected to quote.
class FakeObject : public value::Object {
 public:
  std::string TypeName() const override { return "*chart.Metadata"; }
  bool Field(const std::string&, Value*) const override { return false; }
  std::string Format() const override { return "{}"; }
};

TEST(YamlEncodeTest, Refusals) {
  EXPECT_EQ(ShowText(Marshal(Value::Float64(INFINITY))),
            "error: error marshaling into JSON: json: unsupported value: +Inf");
  // Even an empty map of this type is refused: the key type decides, not the keys present.
  EXPECT_EQ(ShowText(Marshal(Value::NewAnyMap())),
            "error: error marshaling into JSON: json: unsupported type: map[interface {}]interface "
            "{}");
  Value object(std::make_shared<FakeObject>());
  EXPECT_EQ(ShowText(MarshalV2(object)), "error: cannot marshal type: *chart.Metadata");

  // A map that contains itself, as Sprig's set can make one.
  Value cyclic = Value::NewMap();
  // The stored Value shares the data of cyclic, so the map now contains itself, and an encoder
  // that did not notice would never finish.
  cyclic.AsMap()->items["self"] = cyclic;
  EXPECT_EQ(ShowText(Marshal(cyclic)),
            "error: error marshaling into JSON: json: unsupported value: encountered a cycle via "
            "map[string]interface {}");
  EXPECT_FALSE(MarshalV2(cyclic));
  cyclic.AsMap()->items.clear();  // break the cycle so that the map can be freed
}

TEST(YamlEncodeTest, KeyOrder) {
  Value m = Value::NewAnyMap();
  for (Value k : {Value("b"), Value::Int(10), Value(true), Value::Float64(2.5), Value(),
                  Value::Uint64(3), Value("a")}) {
    // The keys cover every group the encoder has to order, entered out of order so that insertion
    // order cannot pass.
    m.AsAnyMap()->Set(k, Value::Int(0));
  }
  // Numbers of different kinds sort together by value, 2.5 then 3 then 10. Null comes after them
  // here, whereas CompareKeys puts nil ahead of booleans, so the two orders are not
  // interchangeable.
  EXPECT_EQ(ShowText(MarshalV2(m)), "true: 0\n2.5: 0\n3: 0\n10: 0\nnull: 0\na: 0\nb: 0\n");
}

}  // namespace
}  // namespace zarn::yaml
