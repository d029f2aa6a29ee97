/*
 * Checks values against JSON Schema at two levels. ValidateAgainstSingleSchema takes one value and
 * one schema text, and ValidateAgainstSchema walks a chart with its dependencies and gathers the
 * problems under each chart's name. Values are written as YAML and pass through the Values helper,
 * while schemas are JSON text. A problem is one line of the form "- path: message", with "(root)"
 * for the top value and a newline at its end, so lists from several charts can be joined as they
 * are. Most tests compare the full text, and so fix the order of the problems as well as their
 * wording.
 */
#include "platform/helm/chart/schema.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/yaml/yaml.h"

namespace zarn::helm {
namespace {

using value::Value;

// A YAML error is recorded with EXPECT, because ASSERT returns without a value and so cannot be
// used in a function that returns one. The caller then goes on with a default Value, and its later
// checks may fail too; the first message is the one to read.
Value Values(const std::string& yaml_text) {
  auto v = yaml::Unmarshal(yaml_text);
  EXPECT_TRUE(v.has_value()) << v.error().Text();
  return v.value_or(Value());
}

// phoneNumbers is not in the required list, so its items are checked only when it is given. The
// pattern is anchored at both ends, so a single letter or space in a number is enough to fail it.
const char* kPersonSchema = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "type": "object",
  "required": ["firstname", "age", "employmentInfo"],
  "properties": {
    "firstname": {"type": "string"},
    "age": {"type": "integer", "minimum": 0},
    "employmentInfo": {"type": "object", "required": ["salary"]},
    "phoneNumbers": {"type": "array", "items": {"type": "string", "pattern": "^[0-9-]+$"}}
  }
})";

// One call collects several problems instead of stopping at the first. The missing employmentInfo
// belongs to the root object and so comes before age. Array elements are named by their index from
// zero: '555-1234' passes as item 0, and 'call me' is reported as phoneNumbers.1.
TEST(SchemaTest, SingleSchemaListsRootProblemsBeforeMembers) {
  EXPECT_TRUE(
      ValidateAgainstSingleSchema(Values("firstname: John\nage: 25\nemploymentInfo: {salary: 100}\n"
                                         "phoneNumbers: ['555-1234']\n"),
                                  kPersonSchema)
          .has_value());

  auto r = ValidateAgainstSingleSchema(
      Values("firstname: John\nage: -5\nphoneNumbers: ['555-1234', 'call me']\n"), kPersonSchema);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "- (root): employmentInfo is required\n"
            "- age: Must be greater than or equal to 0\n"
            "- phoneNumbers.1: Does not match pattern '^[0-9-]+$'\n");

  // No values at all are checked as {}.
  auto empty = ValidateAgainstSingleSchema(Value(), kPersonSchema);
  // No type problem is expected here, since absent values count as an object. The three lines
  // follow the order of the schema's required list.
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(),
            "- (root): firstname is required\n- (root): age is required\n"
            "- (root): employmentInfo is required\n");
}

// A sub-chart's schema sees only the values under that chart's name. The missing age is therefore
// reported at "(root)" below the heading "subchart:", not at a path such as subchart.age.
TEST(SchemaTest, ChartTreeChecksEachSubChartOnItsOwnValues) {
  const char* sub_schema = R"({"$schema": "http://json-schema.org/draft-07/schema#",
    "type": "object", "properties": {"age": {"minimum": 0, "type": "integer"}},
    "required": ["age"]})";
  auto make = [](const std::string& name, const std::string& schema) {
    auto c = std::make_shared<Chart>();
    c->metadata.name = name;
    c->schema = schema;
    return c;
  };
  // An empty schema leaves this chart itself unchecked, but its dependencies are still visited.
  // That is why chrt has no heading in the error text below.
  auto root = make("chrt", "");
  root->AddDependency(make("subchart", sub_schema));

  EXPECT_TRUE(
      ValidateAgainstSchema(*root, Values("name: John\nsubchart: {age: 25}\n")).has_value());

  auto r = ValidateAgainstSchema(*root, Values("name: John\nsubchart: {}\n"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "values don't meet the specifications of the schema(s) in the following chart(s):\n"
            "subchart:\n- (root): age is required\n");

  // Parent first, then each sub-chart (and its own sub-charts) in order.
  auto parent = make("parent", R"({"properties": {"replicas": {"type": "integer"}}})");
  // The inner chart hangs under a, so its values are looked up in two steps, first a and then
  // inner. The empty map found there lacks y.
  auto a = make("a", R"({"properties": {"x": {"enum": ["one", "two"]}}})");
  a->AddDependency(make("inner", R"({"required": ["y"]})"));
  parent->AddDependency(a);
  // With no properties listed, additionalProperties false refuses any key, so extra is reported at
  // b's own root.
  parent->AddDependency(make("b", R"({"additionalProperties": false})"));
  auto both = ValidateAgainstSchema(
      *parent, Values("replicas: many\na: {x: three, inner: {}}\nb: {extra: 1}\n"));
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().Text(),
            "values don't meet the specifications of the schema(s) in the following chart(s):\n"
            "parent:\n- replicas: Invalid type. Expected: integer, given: string\n"
            "a:\n- x: x must be one of the following: \"one\", \"two\"\n"
            "inner:\n- (root): y is required\n"
            "b:\n- (root): Additional property extra is not allowed\n");

  // An absent section for a sub-chart is an error of its own and is not checked as {}, unlike
  // absent values in the single-schema call. The text also has no heading line, whereas "subchart:
  // {}" above was accepted as a map and went on to the schema.
  auto missing = ValidateAgainstSchema(*root, Values("name: John\n"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "the values of sub-chart subchart are missing, not a map");
}

// Problems worded as Helm's validator words them, keyword by keyword.
TEST(SchemaTest, KeywordProblemTexts) {
  struct Case {
    std::string name;
    // A schema without "$schema" gets the draft 7 reading, where exclusiveMinimum is itself the
    // bound. In draft 4 it is a boolean that makes minimum strict. Both rows refuse 1 with the
    // same text.
    std::string schema;
    // A key with nothing after it, such as "policy:", is a null and not a missing member, so its
    // type is still checked.
    std::string values;  // YAML
    // In the anyOf row the value 1 fails both the string and the boolean branch, hence two equal
    // lines before the summary.
    std::string want;    // the error text, "" when valid
  };
  // Whether a number counts as an integer goes by its value, not its spelling: 25.0 passes as an
  // integer, while 1.5 is reported as number.
  const std::vector<Case> cases = {
      {"type", R"({"properties": {"a": {"type": "string"}}})", "a: 1",
       "- a: Invalid type. Expected: string, given: integer\n"},
      {"type list", R"({"properties": {"a": {"type": ["string", "null"]}}})", "a: 1.5",
       "- a: Invalid type. Expected: [string,null], given: number\n"},
      {"whole float is an integer", R"({"properties": {"a": {"type": "integer"}}})", "a: 25.0", ""},
      {"required nested", R"({"properties": {"a": {"required": ["b"]}}})", "a: {}",
       "- a: b is required\n"},
      {"enum", R"({"properties": {"a": {"enum": ["x", 1, null]}}})", "a: y",
       "- a: a must be one of the following: \"x\", 1, null\n"},
      {"const", R"({"properties": {"a": {"const": "x"}}})", "a: y",
       "- a: a does not match: \"x\"\n"},
      {"minimum", R"({"properties": {"a": {"minimum": 1.5}}})", "a: 1",
       "- a: Must be greater than or equal to 1.5\n"},
      {"exclusiveMinimum draft 7", R"({"properties": {"a": {"exclusiveMinimum": 1}}})", "a: 1",
       "- a: Must be greater than 1\n"},
      {"exclusiveMinimum draft 4",
       R"({"$schema": "http://json-schema.org/draft-04/schema#", "properties": {"a": {"minimum": 1, "exclusiveMinimum": true}}})",
       "a: 1", "- a: Must be greater than 1\n"},
      {"maximum", R"({"properties": {"a": {"maximum": 10}}})", "a: 11",
       "- a: Must be less than or equal to 10\n"},
      {"exclusiveMaximum", R"({"properties": {"a": {"exclusiveMaximum": 10}}})", "a: 10",
       "- a: Must be less than 10\n"},
      {"multipleOf", R"({"properties": {"a": {"multipleOf": 3}}})", "a: 10",
       "- a: Must be a multiple of 3\n"},
      {"pattern", R"({"properties": {"a": {"pattern": "^v[0-9]+$"}}})", "a: x1",
       "- a: Does not match pattern '^v[0-9]+$'\n"},
      {"minLength", R"({"properties": {"a": {"minLength": 3}}})", "a: ab",
       "- a: String length must be greater than or equal to 3\n"},
      {"maxLength", R"({"properties": {"a": {"maxLength": 1}}})", "a: ab",
       "- a: String length must be less than or equal to 1\n"},
      {"minItems", R"({"properties": {"a": {"minItems": 2}}})", "a: [1]",
       "- a: Array must have at least 2 items\n"},
      {"maxItems", R"({"properties": {"a": {"maxItems": 0}}})", "a: [1]",
       "- a: Array must have at most 0 items\n"},
      {"additionalProperties",
       R"({"properties": {"a": {"type": "object", "properties": {"b": {}}, "additionalProperties": false}}})",
       "a: {b: 1, c: 2}", "- a: Additional property c is not allowed\n"},
      {"items through $ref",
       R"({"definitions": {"port": {"type": "integer", "maximum": 65535}}, "properties": {"ports": {"items": {"$ref": "#/definitions/port"}}}})",
       "ports: [80, 70000]", "- ports.1: Must be less than or equal to 65535\n"},
      // A node of the wrong type is checked no further: not its other keywords, not its members.
      {"enum after a type mismatch",
       R"({"properties": {"policy": {"type": "string", "enum": ["sync", "upsert-only"]}}})",
       "policy:", "- policy: Invalid type. Expected: string, given: null\n"},
      {"enum after a wrong scalar type",
       R"({"properties": {"policy": {"type": "string", "enum": ["sync", "upsert-only"]}}})",
       "policy: 5", "- policy: Invalid type. Expected: string, given: integer\n"},
      {"const and maximum after a type mismatch",
       R"({"properties": {"c": {"type": "string", "const": "x"}, "m": {"type": "integer", "maximum": 3, "multipleOf": 2}}})",
       "{c: 5, m: 5.5}",
       "- c: Invalid type. Expected: string, given: integer\n"
       "- m: Invalid type. Expected: integer, given: number\n"},
      {"members of a mistyped node", R"({"properties": {"k": {"type": "array", "maxItems": 0}}})",
       "k: {a: 1}", "- k: Invalid type. Expected: array, given: object\n"},
      {"anyOf", R"({"properties": {"a": {"anyOf": [{"type": "string"}, {"type": "boolean"}]}}})",
       "a: 1",
       // Helm's validator prints the summary, then the problems of the closest branch; valijson
       // gives every branch's problems in its own words, then the summary.
       "- a: Value type not permitted by 'type' constraint.\n"
       "- a: Value type not permitted by 'type' constraint.\n"
       "- a: Must validate at least one schema (anyOf)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ValidateAgainstSingleSchema(Values(c.values), c.schema);
    // A valid result is compared as "", so rows with and without problems share this line.
    EXPECT_EQ(r ? "" : r.error().Text(), c.want);
  }
}

// Faults in the schema itself come back through the same error result as problems in the values,
// but without the "- path:" form. The values are an empty map in both calls, and the failure comes
// from the schema alone.
TEST(SchemaTest, RefusesWhatIsNotASchema) {
  auto bad_json = ValidateAgainstSingleSchema(Value::NewMap(), "{\"type\": ");
  ASSERT_FALSE(bad_json.has_value());
  EXPECT_EQ(bad_json.error().Text(), "unexpected end of JSON input");

  // A "$ref" to another document ends in a load error, while "#/definitions/port" in the keyword
  // table resolves within its own schema.
  auto remote =
      ValidateAgainstSingleSchema(Value::NewMap(), R"({"$ref": "http://example.com/schema.json"})");
  ASSERT_FALSE(remote.has_value());
  // Only the prefix is fixed, so the reason after it may change without breaking the test.
  EXPECT_TRUE(remote.error().Text().starts_with("unable to load schema: "))
      << remote.error().Text();
}

}  // namespace
}  // namespace zarn::helm
