/*
 * Checks that JSON written from C++ matches Go's encoding/json byte for byte, and that text read
 * back gives Go's values and error texts. Quote and FormatNumber are tested first, then the Writer
 * that builds documents step by step, then Marshal, which must agree with Writer::Value on dynamic
 * values. Unmarshal comes last and is mostly checked by marshalling its result again, so a fault
 * in writing can show up there too.
 */
#include "platform/json/writer.h"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/json/marshal.h"
#include "platform/json/unmarshal.h"

namespace zarn::json {
namespace {

TEST(JsonWriterTest, QuoteLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x08\x0c\x1f", R"("\u0008\u000c\u001f")"},
      {"back\\slash", R"("back\\slash")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"trunc\xe2\x82", R"("trunc\ufffd\ufffd")"},
      {"sep\xe2\x80\xa8", R"("sep\u2028")"},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
  EXPECT_EQ(Quote("<&>", false), R"("<&>")");
}

TEST(JsonWriterTest, NumbersLikeGo) {
  struct Case {
    double f;
    std::string want;
  };
  // Plain digits are used from 1e-6 up to but not including 1e21, and an exponent outside that
  // range. Small exponents lose their leading zero: 1e-7, not 1e-07.
  std::vector<Case> cases = {
      {0, "0"},
      {1, "1"},
      {0.5, "0.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {-2.5e-10, "-2.5e-10"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(*FormatNumber(c.f), c.want);
  }
  Writer w;
  // JSON has no NaN. The failure is kept in the writer and read afterwards through ok() and
  // error().
  w.Float(std::nan(""));
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "json: unsupported value: NaN");
}

TEST(JsonWriterTest, StructureKeepsOrderAndNullVersusEmpty) {
  // The caller gives keys and values in order, and the writer supplies commas and colons. Keys
  // stay as given, zeta before alpha, unlike the sorted keys of a dynamic map.
  Writer w;
  w.BeginObject();
  w.Key("zeta");
  w.String("z");
  w.Key("alpha");
  w.BeginArray();
  w.EndArray();
  w.Key("absent");
  w.Null();
  w.Key("nested");
  w.BeginArray();
  w.Int(-1);
  w.Uint(18446744073709551615ULL);
  w.Bool(true);
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.str(),
            R"({"zeta":"z","alpha":[],"absent":null,"nested":[-1,18446744073709551615,true,{}]})");
}

TEST(JsonWriterTest, DocumentsAndValuesAsGoMarshalsInterfaces) {
  // A document read into interface{} and written again, as Go round-trips it.
  Decoded doc = Unmarshal(R"({"b":[1,2.5,"<"],"a":{"y":null,"x":false}})");
  ASSERT_TRUE(doc.error.IsNull());
  Writer w;
  w.Value(doc.value);
  EXPECT_EQ(w.str(), R"({"a":{"x":false,"y":null},"b":[1,2.5,"\u003c"]})");

  value::Value m = value::Value::NewMap();
  m.AsMap()->items["k"] = value::Value::NewList({value::Value::Int(3), value::Value(1e6)});
  m.AsMap()->items["a"] = value::Value();
  Writer v;
  v.Value(m);
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(v.str(), R"({"a":null,"k":[3,1000000]})");

  Writer bad;
  // A map with interface keys is refused for its type, even when it is empty.
  bad.Value(value::Value::NewAnyMap());
  EXPECT_EQ(bad.error().Text(), "json: unsupported type: map[interface {}]interface {}");
}

using value::Value;

// The element type "uint8" is what makes a list count as []byte, written as base64 text instead of
// an array. The bytes ff 00 61 form the 6-bit groups 63, 48, 1 and 33, which gives "/wBh".
Value Bytes(std::initializer_list<int> bytes) {
  std::vector<Value> items;
  for (int b : bytes) items.push_back(Value::Int(b));
  return Value::NewList(std::move(items), "uint8");
}

// Every writer of dynamic values goes through Marshal: the Writer and the template functions
// must agree on []byte and on maps that hold themselves.
TEST(JsonMarshalTest, GoRulesForDynamicValues) {
  Value m = Value::NewMap();
  m.AsMap()->items["z<"] = Bytes({0xff, 0x00, 'a'});
  m.AsMap()->items["a"] = Value::NewList({Value(), Value("\xe2\x80\xa8&"), Value(1e21)});
  m.AsMap()->items["B"] = Value::NewMap("string");
  EXPECT_EQ(*Marshal(m), R"({"B":{},"a":[null,"\u2028\u0026",1e+21],"z\u003c":"/wBh"})");
  // Passing false turns off the escapes for < and &, but U+2028 stays escaped.
  EXPECT_EQ(*Marshal(m, false), R"({"B":{},"a":[null,"\u2028&",1e+21],"z<":"/wBh"})");
  Writer w;
  w.Value(m);
  EXPECT_EQ(w.str(), *Marshal(m));
  EXPECT_EQ(*MarshalIndent(m),
            "{\n  \"B\": {},\n  \"a\": [\n    null,\n    \"\\u2028\\u0026\",\n"
            "    1e+21\n  ],\n  \"z\\u003c\": \"/wBh\"\n}");

  // Deep data without a cycle is written, as Go writes it.
  Value deep = Value::NewList();
  // The empty list plus 3000 wrappers makes 3001 lists, each written as two brackets, so 6002
  // characters. Depth alone must not be taken for a cycle.
  for (int i = 0; i < 3000; ++i) deep = Value::NewList({deep});
  auto text = Marshal(deep);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(text->size(), 2 * 3001u);
}

TEST(JsonMarshalTest, CyclesFailWithGoText) {
  Value self = Value::NewMap();
  self.AsMap()->items["k"] = Value::Int(1);
  self.AsMap()->items["self"] = self;
  Value list = Value::NewList();
  Value inner = Value::NewMap();
  inner.AsMap()->items["l"] = list;
  list.AsList()->items.push_back(inner);
  // One value holds itself directly, and the other is a list reached again through a map. Both
  // errors name the type of the value the walk started from.
  for (const Value& v : {self, list}) {
    auto r = Marshal(v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              "json: unsupported value: encountered a cycle via " + v.GoTypeName());
    Writer w;
    w.Value(v);
    EXPECT_EQ(w.error().Text(), r.error().Text());
  }
  self.AsMap()->items.clear();  // break the cycles so that the values can be freed
  list.AsList()->items.clear();
}

TEST(JsonUnmarshalTest, GoValuesAndErrors) {
  struct Case {
    std::string in;
    Into into;
    std::string want;  // the value written again
    std::string err;
  };
  // A repeated key keeps its last value, and a lone surrogate becomes U+FFFD. Integers pass
  // through a double, so 12345678901234567890 comes back as 12345678901234567000. After an error
  // the value is still the empty form of the target: {} for kMap, [] for kSlice, null for
  // kInterface.
  std::vector<Case> cases = {
      {R"({"a":1,"a":[true,"\ud83d\ude00\ud800"]})", Into::kInterface,
       "{\"a\":[true,\"\xf0\x9f\x98\x80\xef\xbf\xbd\"]}", ""},
      {"12345678901234567890", Into::kInterface, "12345678901234567000", ""},
      {"null", Into::kMap, "{}", ""},
      {"[1]", Into::kMap, "{}",
       "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"{}", Into::kSlice, "[]",
       "json: cannot unmarshal object into Go value of type []interface {}"},
      {"[1,]", Into::kInterface, "null", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", Into::kInterface, "null", "invalid character '1' after object key"},
      {"[1", Into::kSlice, "[]", "unexpected end of JSON input"},
      {"tru", Into::kInterface, "null", "invalid character ' ' in literal true (expecting 'e')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Decoded d = Unmarshal(c.in, c.into);
    EXPECT_EQ(d.error.IsNull() ? "" : d.error.Text(), c.err);
    EXPECT_EQ(*Marshal(d.value, false), c.want);
  }
}

// The names and the field lookup that the decoders' "cannot unmarshal" errors are built from.
TEST(JsonUnmarshalTest, TypeNamesAndStructFieldsAsEncodingJsonSeesThem) {
  Decoded doc = Unmarshal(
      R"({"s": "x", "n": 1.5, "b": true, "l": [], "m": {}, "z": null, "Name": "upper",
          "NAME": "all caps", "name": "exact", "Other": 7})");
  ASSERT_TRUE(doc.error.IsNull()) << doc.error.Text();
  const value::Map& obj = doc.value.AsMap();
  const std::pair<const char*, const char*> kinds[] = {{"s", "string"}, {"n", "number"},
                                                       {"b", "bool"},   {"l", "array"},
                                                       {"m", "object"}, {"z", "null"}};
  for (const auto& [key, want] : kinds) {
    // A key whose value is null still gives a pointer; nullptr means that the key is absent.
    const Value* v = FindField(obj, key);
    ASSERT_NE(v, nullptr) << key;
    EXPECT_EQ(TypeName(*v), want) << key;
  }
  // The exact key wins over keys equal to it under case folding; those stand in without it.
  EXPECT_EQ(FindField(obj, "name")->AsString(), "exact");
  EXPECT_EQ(FindField(obj, "other")->AsFloat(), 7);
  EXPECT_EQ(FindField(obj, "missing"), nullptr);
}

}  // namespace
}  // namespace zarn::json
