/*
 * Tests the parser for Helm's --set family of flags and the merge of values files with those
 * flags. A text such as "a.b[0]=x" builds nested maps and lists, and the variants differ in what
 * they make of the right side: a typed value, plain text, decoded JSON, or whatever a reader
 * callback returns for a path. ParseSet, ParseSetString and ParseFile return a new value, while
 * ParseInto, ParseIntoString, ParseIntoFile and ParseJSON write into a map the caller passes, so
 * there the order of calls decides which value stays. MergeValues puts files and flags together.
 * Results are compared through Dump, which keeps kinds apart.
 */
#include "platform/helm/chart/strvals.h"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zarn::helm {
namespace {

using value::Kind;
using value::Value;

// A typed dump: int64 as digits, float64 with an "f", strings quoted, nil as nil; other kinds
// carry their Go type name so a wrong kind shows.
std::string Dump(const Value& v) {
  switch (v.kind()) {
    case Kind::kNil:
      return "nil";
    case Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Kind::kInt64:
      return std::to_string(v.AsInt());
    case Kind::kFloat64:
      // A whole float64 prints without a decimal point, so only the suffix tells 3f from the int64
      // 3.
      return fmt::format("{}f", v.AsFloat());
    case Kind::kString:
      // The quotes tell text from the other kinds: the string null dumps as "null" and a nil as
      // nil.
      return "\"" + v.AsString() + "\"";
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < v.AsList()->items.size(); i++) {
        out += (i ? ", " : "") + Dump(v.AsList()->items[i]);
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "{";
      bool first = true;
      // Keys come out in the map's own order, not in that of the input:
      // "name1=null,f=false,t=true" is expected as f, name1, t. New rows need their keys sorted in
      // the expected text.
      for (const auto& [k, item] : v.AsMap()->items) {
        out += (first ? "" : ", ") + k + ": " + Dump(item);
        first = false;
      }
      return out + "}";
    }
    default:
      return "<" + v.GoTypeName() + ">";
  }
}

struct Case {
  std::string input;
  std::string want;  // the dump, or the exact error text when !ok
  // Success rows leave this out. An error row has to end in false, or the refusal it expects
  // counts as a failure.
  bool ok = true;
};

// Takes a plain function pointer, so ParseSet and ParseSetString can be passed as they are. A
// failed ASSERT returns from this helper only: the rest of the table is skipped, but the calling
// test runs on.
void RunCases(const std::vector<Case>& cases, Result<Value> (*parse)(std::string_view)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = parse(c.input);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(Dump(*got), c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << Dump(*got);
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

// An unquoted word becomes a bool or nil in any letter case, even with the long s in "falſe",
// which folds to s. An integer needs plain decimal digits with an optional sign, no leading zero,
// and a value that fits int64. Anything else stays text, such as "00009", "0x10" or
// 9223372036854775808, which is one above the int64 maximum.
TEST(StrvalsTest, ParseSetTypesNamesListsAndIndexes) {
  // An index past the end pads the list with nil, so list[0] and list[3] give four items, and a
  // later path may fill a padded slot. "noval[0]" without an equals sign leaves the list empty,
  // while "noval[0]=" stores "". A backslash takes the next character literally and is dropped at
  // the end of the input. After a closing brace the comma may be missing, so "a={b}c=d" still sets
  // c.
  RunCases(
      {
          {"name1=null,f=false,t=true", "{f: false, name1: nil, t: true}"},
          {"name1=value1", R"({name1: "value1"})"},
          {"name1=value1,name2=value2", R"({name1: "value1", name2: "value2"})"},
          {"name1=value1,name2=value2,", R"({name1: "value1", name2: "value2"})"},
          {"name1=,name2=value2", R"({name1: "", name2: "value2"})"},
          {"leading_zeros=00009", R"({leading_zeros: "00009"})"},
          {"zero_int=0", "{zero_int: 0}"},
          {"long_int=1234567890", "{long_int: 1234567890}"},
          {"boolean=true", "{boolean: true}"},
          {"is_null=null", "{is_null: nil}"},
          {"name1=one\\,two,name2=three\\,four", R"({name1: "one,two", name2: "three,four"})"},
          {"name1=one\\=two,name2=three\\=four", R"({name1: "one=two", name2: "three=four"})"},
          {"name1=one two three,name2=three two one",
           R"({name1: "one two three", name2: "three two one"})"},
          {"outer.inner=value", R"({outer: {inner: "value"}})"},
          {"outer.middle.inner=value", R"({outer: {middle: {inner: "value"}}})"},
          {"outer.inner1=value,outer.inner2=value2",
           R"({outer: {inner1: "value", inner2: "value2"}})"},
          {"outer.inner1=value,outer.middle.inner=value",
           R"({outer: {inner1: "value", middle: {inner: "value"}}})"},
          {"name1.name2=", R"({name1: {name2: ""}})"},
          {"name1={value1,value2}", R"({name1: ["value1", "value2"]})"},
          {"name1={value1,value2},name2={value1,value2}",
           R"({name1: ["value1", "value2"], name2: ["value1", "value2"]})"},
          {"name1={1021,902}", "{name1: [1021, 902]}"},
          {"name1.name2={value1,value2}", R"({name1: {name2: ["value1", "value2"]}})"},
          {"list[0]=foo", R"({list: ["foo"]})"},
          {"list[0].foo=bar", R"({list: [{foo: "bar"}]})"},
          {"list[0].foo=bar,list[0].hello=world", R"({list: [{foo: "bar", hello: "world"}]})"},
          {"list[0]=foo,list[1]=bar", R"({list: ["foo", "bar"]})"},
          {"list[0]=foo,list[1]=bar,", R"({list: ["foo", "bar"]})"},
          {"list[0]=foo,list[3]=bar", R"({list: ["foo", nil, nil, "bar"]})"},
          {"noval[0]", "{noval: []}"},
          {"noval[0]=", R"({noval: [""]})"},
          {"nested[0][0]=1", "{nested: [[1]]}"},
          {"nested[1][1]=1", "{nested: [nil, [nil, 1]]}"},
          {"name1.name2[0].foo=bar,name1.name2[1].foo=bar",
           R"({name1: {name2: [{foo: "bar"}, {foo: "bar"}]}})"},
          {"name1.name2[1].foo=bar,name1.name2[0].foo=bar",
           R"({name1: {name2: [{foo: "bar"}, {foo: "bar"}]}})"},
          {"name1.name2[1].foo=bar", R"({name1: {name2: [nil, {foo: "bar"}]}})"},
          // Beyond Helm's own table: folding, signs and what is not an integer.
          {"a=TRUE,b=False,c=NULL,d=falſe", "{a: true, b: false, c: nil, d: false}"},
          {"a=-5,b=+5,c=-0,d=0x10,e=1e3,f=00,g=9223372036854775808,h=1_0",
           R"({a: -5, b: 5, c: 0, d: "0x10", e: "1e3", f: "00", g: "9223372036854775808", h: "1_0"})"},
          {"a\\.b=c,x=y\\", R"({a.b: "c", x: "y"})"},
          {"a={b}c=d", R"({a: ["b"], c: "d"})"},
          {"a={}", R"({a: [""]})"},
          {"a.", "{}"},
          {"a[1]=x,a[0].b=y", R"({a: [{b: "y"}, "x"]})"},
      },
      ParseSet);

  // The largest index Helm takes.
  auto big = ParseSet("list[65536]=x");
  ASSERT_TRUE(big.has_value()) << big.error().Text();
  const auto& items = big->AsMap()->items.at("list").AsList()->items;
  // Index 65536 counts from zero, so the list needs 65537 slots.
  EXPECT_EQ(items.size(), 65537u);
  EXPECT_EQ(items.back(), Value("x"));
}

// The wording depends on what ends a key that has no value. A comma adds "(cannot end with ,)",
// while the end of the input does not. Only the last part of a dotted key is quoted, so
// "name1.name2" complains about name2.
TEST(StrvalsTest, ParseSetRefusesWithHelmTexts) {
  // Builds a key that is too deep. With the limit at 30 the loop runs to 32 and puts a dot after
  // the first 31 names, giving name1.name2 and so on up to name32. The expected message spells out
  // 30, so a new limit has to be changed there too.
  std::string deep;
  for (int i = 1; i <= kMaxNestedNameLevel + 2; i++) {
    deep += fmt::format("name{}", i) + (i <= kMaxNestedNameLevel + 1 ? "." : "");
  }
  // A value already set is not replaced by a map or list when a later path needs one: after "a=1",
  // "a.b=2" is an error worded like Go's failed type assertion. A key set to null clashes as well,
  // although a nil that merely pads a list can be filled.
  RunCases(
      {
          {"name1=value1,,,,name2=value2,", R"(key "" has no value (cannot end with ,))", false},
          {"name1,name2=", R"(key "name1" has no value (cannot end with ,))", false},
          {"name1,name2=value2", R"(key "name1" has no value (cannot end with ,))", false},
          {"name1,name2=value2\\", R"(key "name1" has no value (cannot end with ,))", false},
          {"name1,name2", R"(key "name1" has no value (cannot end with ,))", false},
          {"name1.name2", R"(key "name2" has no value)", false},
          {"name1.name2,name1.name3", R"(key "name2" has no value (cannot end with ,))", false},
          {"name1.=name2", R"(key map "name1" has no value)", false},
          {"name1.,name2", R"(key "" has no value (cannot end with ,))", false},
          {"name1={1021,902", "list must terminate with '}'", false},
          {"list[0].foo=bar,list[-30].hello=world", "negative -30 index not allowed", false},
          {"list[0]=foo,list[-20]=bar", "negative -20 index not allowed", false},
          {"illegal[0]name.foo=bar", "unexpected data at end of array index: ['n' 'a' 'm' 'e']",
           false},
          {"]={}].",
           "unable to parse key: interface conversion: interface {} is []interface {}, not "
           "map[string]interface {}",
           false},
          {deep + "=value",
           "value name nested level is greater than maximum supported nested level of 30", false},
          {"a[65537]=x", "index of 65537 is greater than maximum supported index of 65536", false},
          {"a[x]=1", R"(error parsing index: strconv.Atoi: parsing "x": invalid syntax)", false},
          {"a[99999999999999999999]=1",
           R"(error parsing index: strconv.Atoi: parsing "99999999999999999999": value out of range)",
           false},
          {"a[0", "error parsing index: EOF", false},
          {"a=1,a.b=2",
           "unable to parse key: interface conversion: interface {} is int64, not "
           "map[string]interface {}",
           false},
          {"a=,a[0]=1",
           "unable to parse key: interface conversion: interface {} is string, not []interface {}",
           false},
          {"a[0]=x,a[0][0]=1",
           "unable to parse key: interface conversion: interface {} is string, not []interface {}",
           false},
          {"a=null,b.c=1,a.x=1",
           "unable to parse key: interface conversion: interface {} is nil, not "
           "map[string]interface {}",
           false},
      },
      ParseSet);
}

// Keys, nesting and lists parse as in ParseSet. Only the typing of the value is left out, inside
// braces too, so {1,true} gives two strings.
TEST(StrvalsTest, ParseSetStringKeepsText) {
  RunCases(
      {
          {"long_int_string=1234567890", R"({long_int_string: "1234567890"})"},
          {"boolean=true", R"({boolean: "true"})"},
          {"is_null=null", R"({is_null: "null"})"},
          {"zero=0", R"({zero: "0"})"},
          {"l={1,true}", R"({l: ["1", "true"]})"},
      },
      ParseSetString);
}

// ParseInto merges over what is there, as repeated --set flags do.
TEST(StrvalsTest, ParseIntoMergesIntoExistingValues) {
  struct IntoCase {
    std::string name;
    std::string before;  // a --set-string line building the starting map ("" for none)
    std::vector<std::string> lines;
    std::string want;
  };
  // Lists are merged by index, not replaced. In the last row [0][1][0] opens a second inner list
  // and [0][0][1] adds to the first, so the item with "exited" survives.
  const std::vector<IntoCase> cases = {
      {"overrides and adds",
       "outer.inner1=overwrite,outer.inner2=value2",
       {"outer.inner1=value1,outer.inner3=value3,outer.inner4=4"},
       R"({outer: {inner1: "value1", inner2: "value2", inner3: "value3", inner4: 4}})"},
      {"same nested list item",
       "",
       {"listOuter[0][0].type=listValue", "listOuter[0][0].status=alive"},
       R"({listOuter: [[{status: "alive", type: "listValue"}]]})"},
      {"second outer item",
       "",
       {"listOuter[0][0].type=listValue", "listOuter[1][0].status=alive"},
       R"({listOuter: [[{type: "listValue"}], [{status: "alive"}]]})"},
      {"deep lists kept",
       "listOuter[0][0][0].exited=old",
       {"listOuter[0][1][0].type=listValue", "listOuter[0][0][1].status=alive"},
       R"({listOuter: [[[{exited: "old"}, {status: "alive"}], [{type: "listValue"}]]]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value dest = Value::NewMap();
    // The starting map is built by the string variant, so its leaves are text whatever they look
    // like. Without a starting line, dest stays the empty map.
    if (!c.before.empty()) {
      ASSERT_TRUE(ParseIntoString(c.before, dest.AsMap()).has_value());
    }
    for (const auto& line : c.lines) {
      auto r = ParseInto(line, dest.AsMap());
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    }
    EXPECT_EQ(Dump(dest), c.want);
  }

  // Both variants can write to one map, and the later call wins leaf by leaf: inner1 turns into
  // the text "1", inner2 is left alone and inner3 is added.
  Value dest = Value::NewMap();
  ASSERT_TRUE(ParseInto("outer.inner1=overwrite,outer.inner2=value2", dest.AsMap()).has_value());
  ASSERT_TRUE(ParseIntoString("outer.inner1=1,outer.inner3=3", dest.AsMap()).has_value());
  EXPECT_EQ(Dump(dest), R"({outer: {inner1: "1", inner2: "value2", inner3: "3"}})");

  // What was set before an error stays set, as in Helm.
  Value partial = Value::NewMap();
  // Parsing stops at b, which a comma ends before a value. By then a is 1 and b has been left as
  // "", while c is not reached. A caller must not take the map for unchanged after an error.
  EXPECT_FALSE(ParseInto("a=1,b,c=2", partial.AsMap()).has_value());
  EXPECT_EQ(Dump(partial), R"({a: 1, b: ""})");
}

// Numbers decoded from JSON are float64, hence 3f where ParseSet would give the int64 3. An empty
// right side gives nil, not "". A later path may reach into a value decoded earlier in the same
// text, as outer.inner3.cc[1]=null does.
TEST(StrvalsTest, ParseJSONDecodesEachValue) {
  struct JSONCase {
    std::string input;
    std::string want;
    bool ok = true;
  };
  // The dump each row starts from. Checking it before the row's own input keeps a failed setup
  // from looking like a failed row.
  const std::string start = R"({outer: {inner1: {x: "overwrite"}, inner2: "value2"}})";
  // A value ends where its JSON ends, and blanks or a comma may follow, so "a=1 b=2" sets two
  // keys. A stray "]" after a complete value is therefore read as the next key and refused for
  // having no value. Cut-off input gives "unexpected EOF", whereas a wrong character is named:
  // "tru" against "trux".
  const std::vector<JSONCase> cases = {
      {R"(outer.inner1="1",outer.inner3=3,outer.inner4=true,outer.inner5="true")",
       R"({outer: {inner1: "1", inner2: "value2", inner3: 3f, inner4: true, inner5: "true"}})"},
      {R"(outer.inner1={"a":"1","b":2,"c":[1,2,3]},outer.inner3=["new value 1","new value 2"],)"
       R"(outer.inner5=[{"A":"1","B":2,"C":[1,2,3]}])",
       R"({outer: {inner1: {a: "1", b: 2f, c: [1f, 2f, 3f]}, inner2: "value2", )"
       R"(inner3: ["new value 1", "new value 2"], inner5: [{A: "1", B: 2f, C: [1f, 2f, 3f]}]}})"},
      {R"(outer.inner1=,outer.inner3={"aa":"1","cc":[1,2,3]},outer.inner3.cc[1]=null)",
       R"({outer: {inner1: nil, inner2: "value2", inner3: {aa: "1", cc: [1f, nil, 3f]}}})"},
      {R"(a=1 b=2,c= "x" ,l[1]=[1])",
       R"({a: 1f, b: 2f, c: "x", l: [nil, [1f]], outer: {inner1: {x: "overwrite"}, inner2: "value2"}})"},
      {R"(outer.inner1={"a":"1","b":2,"c":[1,2,3]},outer.inner5={"A":"1","C":[1,2,3]}])",
       R"(key "]" has no value)", false},
      {R"(a={"b":1])", "invalid character ']' after object key:value pair", false},
      {"a=[1,2", "unexpected EOF", false},
      {"a=[1,,2", "invalid character ',' looking for beginning of value", false},
      {R"(a={"k":"v)", "unexpected EOF", false},
      {"a=-", "unexpected EOF", false},
      {"a=tru", "unexpected EOF", false},
      {"a=trux", "invalid character 'x' in literal true (expecting 'e')", false},
      {"a=x", "invalid character 'x' looking for beginning of value", false},
      {"a=-x", "invalid character 'x' in numeric literal", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Value dest = Value::NewMap();
    // inner1 starts as a map so that the rows can show a new object replacing it as a whole: x is
    // gone afterwards and not merged in.
    ASSERT_TRUE(ParseJSON(R"(outer.inner1={"x":"overwrite"},outer.inner2="value2")", dest.AsMap()));
    ASSERT_EQ(Dump(dest), start);
    auto r = ParseJSON(c.input, dest.AsMap());
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(Dump(dest), c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

TEST(StrvalsTest, ParseFileReadsValuesThroughTheReader) {
  // Records the paths in the order they are requested. Dump sorts keys and would hide that order.
  std::vector<std::string> asked;
  RunesValueReader reader = [&](const std::string& path) -> Result<Value> {
    asked.push_back(path);
    if (path == "missing") return std::unexpected(PlainError("open missing: no such file"));
    return Value("content of " + path);
  };
  // Each item in braces is a path of its own, so l={a,b} calls the reader twice. Escapes are
  // resolved first, so the reader is asked for "p,q" without the backslash.
  auto got = ParseFile("name1=path1,l={a,b},x.y=p\\,q", reader);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(
      Dump(*got),
      R"({l: ["content of a", "content of b"], name1: "content of path1", x: {y: "content of p,q"}})");
  EXPECT_EQ(asked, (std::vector<std::string>{"path1", "a", "b", "p,q"}));

  Value dest = Value::NewMap();
  // The reader's error ends the parse and is passed on unchanged. The key before it keeps its
  // content, and the failing key stays behind as nil.
  auto r = ParseIntoFile("ok=f,bad=missing", dest.AsMap(), reader);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "open missing: no such file");
  EXPECT_EQ(Dump(dest), R"({bad: nil, ok: "content of f"})");
}

TEST(StrvalsTest, SetToYAML) {
  // The YAML text is expected without a final newline.
  auto y = SetToYAML("name=value");
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(*y, "name: value");
}

TEST(StrvalsTest, MergeValuesAppliesFilesThenFlagsInHelmOrder) {
  // An in-memory set of files. empty.yaml adds nothing and is no error, even between two other
  // files. bad.yaml has two mappings on one line, and list.yaml is valid YAML whose top value is
  // not a map.
  std::map<std::string, std::string> files = {
      {"one.yaml", "a:\n  b: 1\n  c: 2\nl: [1, 2]\nk: file\n"},
      {"two.yaml", "a:\n  c: 3\nl: [9]\n"},
      {"empty.yaml", ""},
      {"bad.yaml", "x: 1\na: b: c\n"},
      {"list.yaml", "- 1\n"},
      {"cert.pem", "PEM"},
  };
  // Serves both the values files and the paths given to --set-file, so cert.pem is looked up here
  // as well.
  ValuesFileReader read = [&](const std::string& path) -> Result<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return std::unexpected(Errorf("open {}: no such file", path));
    return it->second;
  };

  // k is set by a file, by JSON, by --set and by --set-string, and the last of these wins with the
  // text "3".
  ValuesOptions o;
  o.value_files = {"one.yaml", "empty.yaml", "two.yaml"};
  o.json_values = {R"(k=1,j={"x":[true]})"};
  o.values = {"k=2,n=3"};
  o.string_values = {"k=3"};
  o.file_values = {"cert=cert.pem"};
  auto got = MergeValues(o, read);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Files merge maps key by key but replace lists: a keeps b from one.yaml and takes c from
  // two.yaml, while l becomes just [9]. Numbers from files are float64, and n from --set is an
  // int64.
  EXPECT_EQ(Dump(*got),
            R"({a: {b: 1f, c: 3f}, cert: "PEM", j: {x: [true]}, k: "3", l: [9f], n: 3})");

  struct Failure {
    ValuesOptions options;
    std::string text;
  };
  // Each row fills one source and leaves the others empty, so the prefix shows which step failed.
  // A missing values file passes on the reader's text as it is, and a parse failure adds the file
  // name. For --set-json the message repeats the input and gives no cause, while the other flags
  // append one.
  const std::vector<Failure> failures = {
      {{.value_files = {"nope.yaml"}}, "open nope.yaml: no such file"},
      {{.value_files = {"bad.yaml"}},
       "failed to parse bad.yaml: error converting YAML to JSON: yaml: line 2: mapping values "
       "are not allowed in this context"},
      {{.value_files = {"list.yaml"}},
       "failed to parse list.yaml: error unmarshaling JSON: while decoding JSON: json: cannot "
       "unmarshal array into Go value of type map[string]interface {}"},
      {{.json_values = {"a=[1"}}, "failed parsing --set-json data a=[1"},
      {{.values = {"a,b"}},
       R"(failed parsing --set data: key "a" has no value (cannot end with ,))"},
      {{.string_values = {"a[x]=1"}},
       R"(failed parsing --set-string data: error parsing index: strconv.Atoi: parsing "x": invalid syntax)"},
      {{.file_values = {"a=nope"}}, "failed parsing --set-file data: open nope: no such file"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.text);
    auto r = MergeValues(f.options, read);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), f.text);
  }
}

}  // namespace
}  // namespace zarn::helm
