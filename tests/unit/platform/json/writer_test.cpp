#include "platform/json/writer.h"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
  w.Float(std::nan(""));
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "json: unsupported value: NaN");
}

TEST(JsonWriterTest, StructureKeepsOrderAndNullVersusEmpty) {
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
  Writer w;
  w.Document(nlohmann::json::parse(R"({"b":[1,2.5,"<"],"a":{"y":null,"x":false}})"));
  EXPECT_EQ(w.str(), R"({"a":{"x":false,"y":null},"b":[1,2.5,"\u003c"]})");

  value::Value m = value::Value::NewMap();
  m.AsMap()->items["k"] = value::Value::NewList({value::Value::Int(3), value::Value(1e6)});
  m.AsMap()->items["a"] = value::Value();
  Writer v;
  v.Value(m);
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(v.str(), R"({"a":null,"k":[3,1000000]})");

  Writer bad;
  bad.Value(value::Value::NewAnyMap());
  EXPECT_EQ(bad.error().Text(), "json: unsupported type: map[interface {}]interface {}");
}

}  // namespace
}  // namespace zarn::json
