/*
 * Checks the two Go-style renderings of a Value tree: GoSyntax, which spells values as Go source
 * the way %#v does, and GoValue, which gives the shorter %v form. Each test builds nested
 * containers, compares the default text for a table of cases, and then calls the Append form with
 * a callback that takes over the leaves.
 */
#include "platform/value/go_syntax.h"

#include <gtest/gtest.h>

namespace zarn::value {
namespace {

TEST(GoSyntaxTest, StructureAndPlainLeaves) {
  Value any = Value::NewAnyMap();
  // Keys go in as 2, -1, 10 and must come out as -1, 2, 10, so neither insertion order nor text
  // order would pass.
  any.AsAnyMap()->Set(Value::Int(2), Value());
  any.AsAnyMap()->Set(Value::Int(-1), Value(1e6));
  any.AsAnyMap()->Set(Value::Int(10), Value::Uint64(255));
  Value bytes = Value::NewList({Value::Uint64(1), Value::Uint64(0xab)}, "uint8");
  Value m = Value::NewMap();
  m.AsMap()->items["z"] = Value::NewList({Value(), Value("q\"")});
  // The same byte list prints as []byte when it is the operand but as []uint8 inside a map.
  m.AsMap()->items["a"] = bytes;
  struct Case {
    Value v;
    std::string want;
  };
  std::vector<Case> cases = {
      {Value(), "<nil>"},
      {bytes, "[]byte{0x1, 0xab}"},
      {m,
       R"(map[string]interface {}{"a":[]uint8{0x1, 0xab}, "z":[]interface {}{interface {}(nil), "q\""}})"},
      {any, R"(map[interface {}]interface {}{-1:1e+06, 2:interface {}(nil), 10:0xff})"},
      {Value::NewList({}, "string"), "[]string{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(GoSyntax(c.v), c.want);
  }
  // A leaf writer sees every scalar, map keys included; the structure stays.
  std::string out;
  AppendGoSyntax(out, m, true, [](std::string& o, const Value& v) { o += v.GoTypeName(); });
  EXPECT_EQ(out,
            "map[string]interface {}{string:[]uint8{uint64, uint64}, string:[]interface "
            "{}{interface {}(nil), string}}");
}

TEST(GoValueTest, StructureAndPlainLeaves) {
  Value any = Value::NewAnyMap();
  any.AsAnyMap()->Set(Value("b"), Value::Uint64(255));
  // Entered second but expected first, because number keys sort before string keys.
  any.AsAnyMap()->Set(Value::Int(7), Value(true));
  any.AsAnyMap()->Set(Value("a"), Value(0.5));
  Value m = Value::NewMap();
  m.AsMap()->items["z"] = Value::NewList({Value(), Value("two words"), Value(1e21)});
  m.AsMap()->items["a"] = any;
  struct Case {
    Value v;
    std::string want;
  };
  std::vector<Case> cases = {
      {Value(), "<nil>"},
      {Value::NewList({Value::Uint64(1), Value::Uint64(0xab)}, "uint8"), "[1 171]"},
      {m, "map[a:map[7:true a:0.5 b:255] z:[<nil> two words 1e+21]]"},
      {Value::NewMap(), "map[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(GoValue(c.v), c.want);
  }
  // The leaf sees the operand first, then every value inside; answering false keeps the default.
  std::string out;
  AppendGoValue(out, m, [](std::string& o, const Value& v) {
    // Without this check AsString would also be called on the maps, lists and numbers.
    if (v.kind() != Kind::kString) return false;
    o += "<" + v.AsString() + ">";
    return true;
  });
  EXPECT_EQ(out, "map[<a>:map[7:true <a>:0.5 <b>:255] <z>:[<nil> <two words> 1e+21]]");
}

}  // namespace
}  // namespace zarn::value
