/*
 * Checks chart values against JSON schemas and words the failures as Helm does.
 * ValidateAgainstSchema walks the chart tree and hands a chart's schema and values to
 * ValidateAgainstSingleSchema, which turns the values into plain JSON for ValidateJSONSchema. That
 * function runs valijson and reworks its errors: Reword rewrites each sentence using the schema
 * and instance nodes at the error's path, problems at or under a wrongly typed node are removed,
 * and ParentsFirst sets the order. The raw, fields and rank lists run in parallel, so one index
 * must mean the same problem in all three.
 */
#include "platform/helm/chart/schema.h"

// valijson's headers read this macro, so it has to stand before their includes. With it valijson
// throws when it cannot load a schema, and the catch block in ValidateJSONSchema turns that into
// an error result; without it valijson ends the process.
#define VALIJSON_USE_EXCEPTIONS 1

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include "platform/json/marshal.h"
#include "platform/json/unmarshal.h"
#include "platform/yaml/yaml.h"

namespace zarn::helm {
namespace {

using Json = nlohmann::json;

Result<Json> ParseJSON(std::string_view text) {
  // Go's decoder decides what is JSON and words the refusal; nlohmann then holds the document.
  zarn::json::Decoded check = zarn::json::Unmarshal(text);
  // Only the first decoder's verdict is used; its decoded value is dropped. A refusal returns
  // here, before nlohmann can word one of its own.
  if (check.error) return std::unexpected(check.error);
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(Errorf("invalid JSON: {}", e.what()));
  }
}

// Whole floats become integers so that "integer" accepts 25.0 as Helm's validator does.
void IntegralFloatsToIntegers(Json& j) {
  if (j.is_number_float()) {
    double d = j.get<double>();
    // The bound lies just under 2^63 (about 9.223e18), so the cast cannot overflow. 25.0 equals
    // its floor and becomes 25, 2.5 does not and stays a float, and 1e19 is whole but too large,
    // so it stays a float as well.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) {
      j = static_cast<int64_t>(d);
    }
    return;
  }
  if (j.is_structured()) {
    // Iterating an nlohmann object yields its member values, so one loop serves arrays and
    // objects, and the reference makes the change happen in place.
    for (auto& item : j) IntegralFloatsToIntegers(item);
  }
}

// A JSON number the way Helm's validator prints schema numbers (big.Float, 10 significant
// digits, %g).
std::string FormatNumber(const Json& n) {
  // Integers keep all their digits, so 12345678901 prints in full. The ten-digit limit applies to
  // floats: 3.14159265358979 prints as 3.141592654.
  if (n.is_number_integer()) return n.dump();
  return fmt::format("{:.10g}", n.get<double>());
}

// Sends the value through the project's own JSON decoder and encoder, so that enum and const
// values in a message look the way that encoder writes them. If either step fails, nlohmann's dump
// is the fallback.
std::string GoJSONText(const Json& v) {
  auto d = zarn::json::Unmarshal(v.dump());
  if (!d.error) {
    if (auto text = zarn::json::Marshal(d.value)) return *text;
  }
  return v.dump();
}

std::string GivenType(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  if (v.is_number_float())
    return v.get<double>() == std::floor(v.get<double>()) ? "integer" : "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// Follows local "$ref"s ("#", "#/definitions/x") from the schema root.
const Json* Resolve(const Json& root, const Json* node) {
  // Two references that point at each other would loop without end, so the walk stops after 32
  // hops and returns the node it has reached. A null node ends the loop at once.
  for (int hops = 0; node && node->is_object() && node->contains("$ref") && hops < 32; hops++) {
    const Json& ref = (*node)["$ref"];
    if (!ref.is_string()) return node;
    std::string r = ref.get<std::string>();
    // A reference that does not start with # names another document, which is not looked up here;
    // nullptr tells the caller that the schema node is unknown.
    if (r.empty() || r[0] != '#') return nullptr;
    try {
      // The part after # is read as a JSON pointer: # alone leaves an empty pointer, which is the
      // root, and #/definitions/port leads to that member. A plain name such as #port is not a
      // pointer and throws, as does a path that does not exist, and both end in nullptr.
      node = &root.at(Json::json_pointer(r.substr(1)));
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  return node;
}

// The schema that applies to the instance at `path`, when properties, additionalProperties and
// items name one; nullptr when it depends on more (pattern properties, combinators).
const Json* SchemaAt(const Json& root, const std::vector<std::string>& path, const Json& instance) {
  // Schema node and instance node move down together, since the instance tells whether a step is a
  // property name or an array index. For the path {"ports", "0"} the first step goes through
  // properties, and the second goes through items because the instance there is an array.
  const Json* node = Resolve(root, &root);
  const Json* inst = &instance;
  for (const auto& step : path) {
    if (!node || !node->is_object() || !inst) return nullptr;
    if (inst->is_object()) {
      auto props = node->find("properties");
      if (props != node->end() && props->is_object() && props->contains(step)) {
        node = &(*props)[step];
      } else if (node->contains("patternProperties")) {
        return nullptr;
      } else if (auto add = node->find("additionalProperties");
                 add != node->end() && add->is_object()) {
        node = &*add;
      } else {
        return nullptr;
      }
      // A step the instance lacks makes inst null, so a further step returns nullptr. After the
      // last step this makes no difference, because only the schema node is returned.
      inst = inst->contains(step) ? &(*inst)[step] : nullptr;
    } else if (inst->is_array()) {
      size_t index = std::stoul(step);
      auto items = node->find("items");
      if (items == node->end()) return nullptr;
      // A single items schema covers all elements. A list of schemas goes by position, so index 2
      // with a two-entry list finds no schema and gives nullptr.
      if (items->is_object()) {
        node = &*items;
      } else if (items->is_array() && index < items->size()) {
        node = &(*items)[index];
      } else {
        return nullptr;
      }
      inst = index < inst->size() ? &(*inst)[index] : nullptr;
    } else {
      return nullptr;
    }
    // A subschema may be just a $ref, so it is resolved before the next step looks inside it and
    // before the last node is returned.
    node = Resolve(root, node);
  }
  return node && node->is_object() ? node : nullptr;
}

// Walks the instance alone, so it can find a value where SchemaAt gives up. The result points into
// `instance` and must not outlive it; nullptr means the path leaves the document.
const Json* InstanceAt(const Json& instance, const std::vector<std::string>& path) {
  const Json* inst = &instance;
  for (const auto& step : path) {
    if (inst->is_object() && inst->contains(step)) {
      inst = &(*inst)[step];
    } else if (inst->is_array()) {
      size_t index = std::stoul(step);
      if (index >= inst->size()) return nullptr;
      inst = &(*inst)[index];
    } else {
      return nullptr;
    }
  }
  return inst;
}

// Takes the text from the first opening mark to the last closing mark, so a name that itself holds
// a quote stays whole. "Missing required property 'age'" with quotes as both marks gives age. If a
// mark is absent, or the only quote serves as both, the result is empty.
std::string Between(const std::string& s, const std::string& open, const std::string& close) {
  size_t a = s.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  size_t b = s.rfind(close);
  return b == std::string::npos || b < a ? "" : s.substr(a, b - a);
}

// Rewords one valijson problem in Helm's validator's terms. Returns false for the summary lines
// valijson adds on each enclosing level ("Failed to validate item #0 in array."), which Helm's
// validator does not print.
bool Reword(const std::string& desc, const std::string& field, const Json* schema, const Json* inst,
            std::string* out) {
  // Each keyword lookup below is preceded by this test, because the schema may be null and
  // operator[] on a const nlohmann object requires the key to exist.
  auto has = [&](const char* key) { return schema && schema->contains(key); };
  auto number = [&](const char* key) { return FormatNumber((*schema)[key]); };
  if (desc.starts_with("Failed to validate against schema associated with property name") ||
      desc.starts_with("Failed to validate item #") ||
      desc.starts_with("Failed to validate against additional properties schema") ||
      desc.starts_with("Failed to validate against schema associated with pattern") ||
      desc.starts_with("Failed to validate against additional items schema") ||
      desc.starts_with("Failed to validate against child schema #")) {
    return false;
  }
  if (desc.starts_with("Missing required property '")) {
    *out = Between(desc, "'", "'") + " is required";
  } else if (desc.starts_with("Object contains a property that could not be validated")) {
    *out = "Additional property " + Between(desc, ": '", "'") + " is not allowed";
  } else if (desc == "Value type not permitted by 'type' constraint." && has("type") && inst) {
    const Json& t = (*schema)["type"];
    std::string expected;
    // A single type is printed bare, as in "Expected: string", while a list such as ["string",
    // "null"] is printed as "[string,null]".
    if (t.is_string()) {
      expected = t.get<std::string>();
    } else {
      for (const auto& item : t) {
        expected += (expected.empty() ? "" : ",") +
                    (item.is_string() ? item.get<std::string>() : item.dump());
      }
      expected = "[" + expected + "]";
    }
    *out = "Invalid type. Expected: " + expected + ", given: " + GivenType(*inst);
  } else if (desc == "Failed to match against any enum values." && has("enum") &&
             (*schema)["enum"].is_array()) {
    std::string allowed;
    for (const auto& item : (*schema)["enum"]) {
      allowed += (allowed.empty() ? "" : ", ") + GoJSONText(item);
    }
    *out = field + " must be one of the following: " + allowed;
  } else if (desc == "Failed to match expected value set by 'const' constraint." && has("const")) {
    *out = field + " does not match: " + GoJSONText((*schema)["const"]);
  } else if (desc.starts_with("Expected number greater than or equal to ") && has("minimum")) {
    *out = "Must be greater than or equal to " + number("minimum");
  } else if (desc.starts_with("Expected number greater than ")) {
    // In draft 4 exclusiveMinimum is a boolean and the limit stands in minimum; later drafts put
    // the limit in exclusiveMinimum itself. So {"minimum": 0, "exclusiveMinimum": true} and
    // {"exclusiveMinimum": 0} both give "Must be greater than 0".
    if (has("exclusiveMinimum") && (*schema)["exclusiveMinimum"].is_number()) {
      *out = "Must be greater than " + number("exclusiveMinimum");
    } else if (has("minimum")) {
      *out = "Must be greater than " + number("minimum");
    } else {
      *out = desc;
    }
  } else if (desc.starts_with("Expected number less than or equal to ") && has("maximum")) {
    *out = "Must be less than or equal to " + number("maximum");
  } else if (desc.starts_with("Expected number less than ")) {
    // The upper bound follows the same rule, and the number test keeps a boolean from reaching
    // FormatNumber.
    if (has("exclusiveMaximum") && (*schema)["exclusiveMaximum"].is_number()) {
      *out = "Must be less than " + number("exclusiveMaximum");
    } else if (has("maximum")) {
      *out = "Must be less than " + number("maximum");
    } else {
      *out = desc;
    }
  } else if (desc.starts_with("Value should be a multiple of ") && has("multipleOf")) {
    *out = "Must be a multiple of " + number("multipleOf");
  } else if (desc == "Failed to match regex specified by 'pattern' constraint." && has("pattern")) {
    *out = "Does not match pattern '" + (*schema)["pattern"].get<std::string>() + "'";
  } else if (desc.starts_with("String should be no fewer than ") && has("minLength")) {
    *out = "String length must be greater than or equal to " + number("minLength");
  } else if (desc.starts_with("String should be no more than ") && has("maxLength")) {
    *out = "String length must be less than or equal to " + number("maxLength");
  } else if (desc.starts_with("Array should contain no fewer than ") && has("minItems")) {
    *out = "Array must have at least " + number("minItems") + " items";
  } else if (desc.starts_with("Array should contain no more than ") && has("maxItems")) {
    *out = "Array must have at most " + number("maxItems") + " items";
  } else if (desc == "Failed to validate against any schemas allowed by anyOf constraint.") {
    *out = "Must validate at least one schema (anyOf)";
  } else if (desc.starts_with("Failed to validate against exactly one child schema") ||
             desc.starts_with("Failed to validate against any child schemas allowed by oneOf")) {
    *out = "Must validate one and only one schema (oneOf)";
  } else {
    *out = desc;
  }
  return true;
}

// Searches for the draft name anywhere in the $schema text, so a trailing # makes no difference. A
// missing or non-string $schema gives draft 7, as does a schema that is just true or false.
SchemaDraft DraftOf(const Json& schema) {
  if (schema.is_object()) {
    auto it = schema.find("$schema");
    if (it != schema.end() && it->is_string()) {
      std::string id = it->get<std::string>();
      if (id.find("draft-04") != std::string::npos) return SchemaDraft::kDraft4;
      if (id.find("draft-06") != std::string::npos) return SchemaDraft::kDraft6;
    }
  }
  return SchemaDraft::kDraft7;
}

// Helm's validator reports a node's own problems before those of its members; valijson mixes
// them. Grouped by instance path in order of first appearance, a parent's lines come first.
// Its missing required properties come in the order the schema lists them (rank), where valijson
// sorts them by name.
std::vector<SchemaProblem> ParentsFirst(
    const std::vector<std::pair<std::vector<std::string>, std::string>>& raw,
    const std::vector<std::string>& fields, const std::vector<int>& rank) {
  // A tree over the path steps. `own` holds indexes into raw, and `order` keeps child names as
  // they first came up, because the map by itself would visit them sorted by name.
  struct Node {
    std::vector<size_t> own;
    std::vector<std::string> order;
    std::map<std::string, Node> children;
  };
  Node root;
  for (size_t i = 0; i < raw.size(); i++) {
    Node* n = &root;
    for (const auto& step : raw[i].first) {
      // The name must be recorded before operator[] creates the child, or the test would find it
      // already there.
      if (!n->children.contains(step)) n->order.push_back(step);
      n = &n->children[step];
    }
    n->own.push_back(i);
  }
  std::vector<SchemaProblem> out;
  auto walk = [&](auto&& self, const Node& n) -> void {
    std::vector<size_t> own = n.own;
    // Sorts only unbroken runs of ranked problems and leaves entries of rank -1 where they stand.
    // Ranks 2, 0, -1, 1 become 0, 2, -1, 1: the first run is sorted, the -1 is stepped over, and
    // the last run has one entry.
    for (size_t a = 0; a < own.size();) {
      size_t b = a;
      while (b < own.size() && rank[own[b]] >= 0) b++;
      std::stable_sort(own.begin() + a, own.begin() + b,
                       [&](size_t x, size_t y) { return rank[x] < rank[y]; });
      a = b == a ? a + 1 : b;
    }
    for (size_t i : own) out.push_back({fields[i], raw[i].second});
    for (const auto& step : n.order) self(self, n.children.at(step));
  };
  walk(walk, root);
  return out;
}

}  // namespace

Result<std::vector<SchemaProblem>> ValidateJSONSchema(std::string_view schema_json,
                                                      std::string_view instance_json,
                                                      SchemaDraft draft) {
  ZARN_ASSIGN_OR_RETURN(Json schema_doc, ParseJSON(schema_json));
  ZARN_ASSIGN_OR_RETURN(Json instance, ParseJSON(instance_json));
  // A draft given by the caller wins over "$schema". Draft 4 has a parser mode of its own below;
  // draft 6 shares the one for draft 7.
  if (draft == SchemaDraft::kFromSchema) draft = DraftOf(schema_doc);

  valijson::Schema schema;
  valijson::ValidationResults results;
  bool valid = false;
  try {
    valijson::SchemaParser parser(draft == SchemaDraft::kDraft4 ? valijson::SchemaParser::kDraft4
                                                                : valijson::SchemaParser::kDraft7);
    valijson::adapters::NlohmannJsonAdapter schema_adapter(schema_doc);
    parser.populateSchema(schema_adapter, schema);
    valijson::Validator validator;
    valijson::adapters::NlohmannJsonAdapter target(instance);
    valid = validator.validate(schema, target, &results);
  } catch (const std::exception& e) {
    return std::unexpected(Errorf("unable to load schema: {}", e.what()));
  }

  std::vector<std::pair<std::vector<std::string>, std::string>> raw;
  std::vector<std::string> fields;
  std::vector<int> rank;
  std::vector<SchemaProblem> summaries;  // the lines Reword drops
  for (const auto& err : results) {
    std::vector<std::string> path;
    std::string field;
    for (size_t i = 1; i < err.context.size(); i++) {  // [0] is "<root>"
      const std::string& c = err.context[i];
      // Strips the brackets around a step, so the context "<root>", "[image]", "[tag]" gives the
      // field image.tag. The size test keeps the substr length from wrapping below zero.
      std::string step = c.size() >= 2 && c.front() == '[' ? c.substr(1, c.size() - 2) : c;
      path.push_back(step);
      field += (field.empty() ? "" : ".") + step;
    }
    if (field.empty()) field = "(root)";
    std::string text;
    const Json* sub = SchemaAt(schema_doc, path, instance);
    if (!Reword(err.description, field, sub, InstanceAt(instance, path), &text)) {
      summaries.push_back({field, err.description});
      continue;
    }
    // Position of the missing property in the schema's required list, or -1 for other problems.
    // With ["name", "age"] a missing age gets 1.
    int r = -1;
    if (err.description.starts_with("Missing required property '") && sub &&
        sub->contains("required") && (*sub)["required"].is_array()) {
      const Json& required = (*sub)["required"];
      // Reword has just built this text as the name plus the suffix, so cutting the suffix off
      // gives back the exact name.
      std::string name = text.substr(0, text.size() - std::string(" is required").size());
      for (size_t i = 0; i < required.size(); i++) {
        if (required[i] == name) r = static_cast<int>(i);
      }
    }
    rank.push_back(r);
    raw.emplace_back(std::move(path), std::move(text));
    fields.push_back(std::move(field));
  }
  // Helm's validator checks nothing else of a node whose type is wrong: not its other keywords
  // (enum, const, ...) and not its members. valijson checks everything, so the problems at or
  // below a node with a type problem go, but that one.
  std::vector<const std::vector<std::string>*> mistyped;
  // The test reads Reword's output, so this prefix must stay in step with the sentence built
  // there.
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i].second.starts_with("Invalid type. Expected: ")) mistyped.push_back(&raw[i].first);
  }
  if (!mistyped.empty()) {
    auto below = [&](size_t i) {
      const std::vector<std::string>& path = raw[i].first;
      for (const auto* p : mistyped) {
        // The pointer comparison spares the type problem itself. With a type problem at {image},
        // other problems at {image} and at {image, tag} go, while {images} stays because whole
        // steps are compared.
        if (p != &path && path.size() >= p->size() &&
            std::equal(p->begin(), p->end(), path.begin())) {
          return true;
        }
      }
      return false;
    };
    // The mistyped pointers lead into raw, so all decisions are made before the loop below starts
    // moving paths out of their slots.
    std::vector<bool> drop(raw.size());
    for (size_t i = 0; i < raw.size(); i++) drop[i] = below(i);
    size_t kept = 0;
    for (size_t i = 0; i < raw.size(); i++) {
      if (drop[i]) continue;
      if (kept != i) {
        raw[kept] = std::move(raw[i]);
        fields[kept] = std::move(fields[i]);
        rank[kept] = rank[i];
      }
      ++kept;
    }
    raw.resize(kept);
    fields.resize(kept);
    rank.resize(kept);
  }
  if (!valid && raw.empty()) {
    // A false schema fails without a line of its own; the summaries say where.
    if (summaries.empty()) summaries.push_back({"(root)", "False always fails validation"});
    return summaries;
  }
  // An empty result means that the instance is valid.
  return ParentsFirst(raw, fields, rank);
}

Result<void> ValidateAgainstSingleSchema(const value::Value& values, std::string_view schema_json) {
  // Helm hands the values to its validator as YAML turned into JSON.
  ZARN_ASSIGN_OR_RETURN(std::string yaml_text, yaml::Marshal(values));
  ZARN_ASSIGN_OR_RETURN(value::Value plain, yaml::Unmarshal(yaml_text));
  ZARN_ASSIGN_OR_RETURN(std::string values_json, zarn::json::Marshal(plain));
  // Nil values marshal to null, which would fail a schema that asks for an object, so they are
  // checked as an empty map.
  if (values_json == "null") values_json = "{}";
  Json instance;
  try {
    instance = Json::parse(values_json);
  } catch (const std::exception& e) {
    return std::unexpected(Errorf("invalid JSON: {}", e.what()));
  }
  // Must come before the dump below, so that 8080.0 is handed on as the integer 8080.
  IntegralFloatsToIntegers(instance);

  ZARN_ASSIGN_OR_RETURN(auto problems, ValidateJSONSchema(schema_json, instance.dump()));
  if (problems.empty()) return {};
  std::string text;
  for (const auto& p : problems) text += "- " + p.field + ": " + p.description + "\n";
  return std::unexpected(PlainError(text));
}

namespace {

// Appends to `text` and goes on when a schema check fails, so one run lists the problems of
// several charts. A schema that cannot be loaded is listed under its chart in the same way. The
// returned error is kept for sub-chart values of the wrong shape, and it ends the whole walk.
Result<void> CollectSchemaProblems(const Chart& chart, const value::Value& values,
                                   std::string* text) {
  if (!chart.schema.empty()) {
    auto r = ValidateAgainstSingleSchema(values, chart.schema);
    if (!r) *text += chart.Name() + ":\n" + r.error().Text();
  }
  for (const auto& sub : chart.dependencies()) {
    value::Value sub_values;
    if (values.kind() == value::Kind::kMap) {
      auto it = values.AsMap()->items.find(sub->Name());
      if (it != values.AsMap()->items.end()) sub_values = it->second;
    }
    // sub_values starts out nil, so an absent key, an explicit null and a parent that is not a map
    // are all reported as "missing".
    if (sub_values.kind() != value::Kind::kMap) {
      return std::unexpected(Errorf("the values of sub-chart {} are {}, not a map", sub->Name(),
                                    sub_values.IsNil() ? "missing" : sub_values.GoTypeName()));
    }
    ZARN_TRY(CollectSchemaProblems(*sub, sub_values, text));
  }
  return {};
}

}  // namespace

Result<void> ValidateAgainstSchema(const Chart& chart, const value::Value& values) {
  std::string text;
  ZARN_TRY(CollectSchemaProblems(chart, values, &text));
  if (text.empty()) return {};
  return std::unexpected(PlainError(
      "values don't meet the specifications of the schema(s) in the following chart(s):\n" + text));
}

}  // namespace zarn::helm
