/*
 * Pins down the rules of the Value type that other code builds on: which kind and Go type name a
 * value reports, when two values are equal, and how containers are shared and updated. Equality
 * and AnyMapData work together here, since Set and Find match keys by kind as well as by number or
 * text. The last test covers CompareKeys, which gives keys of mixed kinds one fixed order for
 * printing.
 */
#include "platform/value/value.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/value/key_order.h"

namespace zarn::value {
namespace {

// Smallest usable Object: one readable field and fixed texts. Field writes to out only when it
// returns true, so a caller must check the result before using the value.
class Point : public Object {
 public:
  std::string TypeName() const override { return "*test.Point"; }
  bool Field(const std::string& name, Value* out) const override {
    if (name != "X") return false;
    *out = Value::Int(1);
    return true;
  }
  std::string Format() const override { return "&{1}"; }
};

TEST(ValueTest, KindsAndGoTypeNames) {
  struct Case {
    std::string name;
    Value v;
    Kind kind;
    std::string type;
  } cases[] = {
      {"nil", Value(), Kind::kNil, "<nil>"},
      {"bool", Value(true), Kind::kBool, "bool"},
      {"int", Value::Int(-3), Kind::kInt, "int"},
      {"int64", Value::Int64(7), Kind::kInt64, "int64"},
      {"uint64", Value::Uint64(7), Kind::kUint64, "uint64"},
      {"float64", Value(1.5), Kind::kFloat64, "float64"},
      {"string", Value("s"), Kind::kString, "string"},
      {"list", Value::NewList(), Kind::kList, "[]interface {}"},
      {"typed list", Value::NewList({}, "string"), Kind::kList, "[]string"},
      {"map", Value::NewMap(), Kind::kMap, "map[string]interface {}"},
      {"typed map", Value::NewMap("int"), Kind::kMap, "map[string]int"},
      {"any map", Value::NewAnyMap(), Kind::kAnyMap, "map[interface {}]interface {}"},
      {"object", Value(std::shared_ptr<Object>(std::make_shared<Point>())), Kind::kObject,
       "*test.Point"},
      // A null reference of a container kind is Go's nil interface, not an empty container.
      {"null list", Value(List()), Kind::kNil, "<nil>"},
      {"null map", Value(Map()), Kind::kNil, "<nil>"},
      {"null object", Value(std::shared_ptr<Object>()), Kind::kNil, "<nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.kind(), c.kind);
    EXPECT_EQ(c.v.GoTypeName(), c.type);
  }
  // These predicates go by kind, not by content: the float 1.0 is a number but no integer, and the
  // string "1" is no number.
  EXPECT_TRUE(Value::Uint64(1).IsInteger());
  EXPECT_FALSE(Value(1.0).IsInteger());
  EXPECT_TRUE(Value(1.0).IsNumber());
  EXPECT_FALSE(Value("1").IsNumber());
  EXPECT_EQ(Value::Int64(-9).AsInt(), -9);
}

TEST(ValueTest, EqualityIsDeepAndKindExact) {
  auto list = [](std::vector<Value> items) { return Value::NewList(std::move(items)); };
  Value m1 = Value::NewMap(), m2 = Value::NewMap();
  m1.AsMap()->items["a"] = list({Value::Int(1), Value("x")});
  m2.AsMap()->items["a"] = list({Value::Int(1), Value("x")});
  EXPECT_EQ(m1, m2);
  // The two maps share no containers, so the equality above can only come from comparing contents.
  // One changed element inside the inner list must then break it.
  m2.AsMap()->items["a"].AsList()->items[1] = Value("y");
  EXPECT_NE(m1, m2);

  // Numbers of different Go kinds differ, as == on interfaces in Go.
  EXPECT_NE(Value::Int(1), Value::Int64(1));
  EXPECT_NE(Value::Int(1), Value(1.0));
  EXPECT_NE(Value::Int(1), Value::Uint64(1));
  EXPECT_EQ(Value::Int64(5), Value::Int64(5));
  double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN is unequal to itself, as IEEE 754 requires, so equality on Value is not reflexive.
  EXPECT_NE(Value(nan), Value(nan));

  // yaml.v2 maps compare regardless of key order.
  Value a = Value::NewAnyMap(), b = Value::NewAnyMap();
  a.AsAnyMap()->Set(Value::Int(1), Value("one"));
  a.AsAnyMap()->Set(Value("k"), Value(true));
  b.AsAnyMap()->Set(Value("k"), Value(true));
  b.AsAnyMap()->Set(Value::Int(1), Value("one"));
  EXPECT_EQ(a, b);
  // Set overwrites the value under the equal key, so b still has two entries and differs from a in
  // one value alone.
  b.AsAnyMap()->Set(Value::Int(1), Value("uno"));
  EXPECT_NE(a, b);

  // Objects compare by identity.
  auto p = std::make_shared<Point>();
  EXPECT_EQ(Value(std::shared_ptr<Object>(p)), Value(std::shared_ptr<Object>(p)));
  EXPECT_NE(Value(std::shared_ptr<Object>(p)),
            Value(std::shared_ptr<Object>(std::make_shared<Point>())));
}

TEST(ValueTest, ContainersAreSharedReferences) {
  Value m = Value::NewMap();
  Value alias = m;
  // Copying a Value copies the reference and not the map, so a write through alias shows up in m.
  alias.AsMap()->items["k"] = Value("v");
  ASSERT_EQ(m.AsMap()->items.count("k"), 1u);
  EXPECT_EQ(m.AsMap()->items["k"], Value("v"));
}

TEST(ValueTest, AnyMapSetReplacesEqualKeysAndKeepsInsertionOrder) {
  Value m = Value::NewAnyMap();
  // d refers to data held by m, so m has to stay alive while d is in use.
  AnyMapData& d = *m.AsAnyMap();
  d.Set(Value("b"), Value::Int(1));
  d.Set(Value::Int(2), Value::Int(2));
  // Overwrites the 1 in the first slot instead of appending, so the four Set calls leave three
  // items and "b" keeps its place.
  d.Set(Value("b"), Value::Int(3));
  d.Set(Value::Int64(2), Value::Int(4));  // another kind: another key
  ASSERT_EQ(d.items.size(), 3u);
  EXPECT_EQ(d.items[0].first, Value("b"));
  EXPECT_EQ(d.items[0].second, Value::Int(3));
  EXPECT_EQ(d.items[1].first, Value::Int(2));
  EXPECT_EQ(d.items[2].first, Value::Int64(2));
  // Find gives a null pointer for an absent key, so this check must stop the test before the next
  // line dereferences it. The value found is 2, not the 4 stored under Int64(2).
  ASSERT_NE(d.Find(Value::Int(2)), nullptr);
  EXPECT_EQ(*d.Find(Value::Int(2)), Value::Int(2));
  EXPECT_EQ(d.Find(Value("missing")), nullptr);
}

TEST(KeyOrderTest, SortsLikeGoFmtSort) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    Value a, b;
    int want;  // sign
  } cases[] = {
      {"ints by value", Value::Int(-2), Value::Int(10), -1},
      {"equal ints", Value::Int(4), Value::Int(4), 0},
      {"uints by value", Value::Uint64(9), Value::Uint64(3), 1},
      {"floats by value", Value(0.5), Value(2.0), -1},
      {"NaN first", Value(nan), Value(-1e300), -1},
      {"strings bytewise", Value("B"), Value("a"), -1},
      {"strings by prefix", Value("ab"), Value("a"), 1},
      {"false before true", Value(false), Value(true), -1},
      {"nil before bool", Value(), Value(false), -1},
      {"bool before int", Value(true), Value::Int(0), -1},
      {"int before string", Value::Int(99), Value("0"), -1},
      {"float before string", Value(1.0), Value(""), -1},
  };
  // The size of the result is not part of the contract, only its sign: for -5 this gives 0 - 1 =
  // -1.
  auto sign = [](int x) { return (x > 0) - (x < 0); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sign(CompareKeys(c.a, c.b)), c.want);
    // Swapping the arguments must flip the sign, or a sort using this comparison would have no
    // consistent order. Equal keys expect 0 both ways.
    EXPECT_EQ(sign(CompareKeys(c.b, c.a)), -c.want);
  }
}

}  // namespace
}  // namespace zarn::value
