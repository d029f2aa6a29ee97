#pragma once

// Values schema validation as Helm 3.16 does it before rendering: each chart with a
// values.schema.json checks its part of the values (the root chart all of them, a sub-chart
// values[<its name>]), and every problem is listed.
//
// The validator is valijson (JSON Schema drafts 4, 6 and 7; draft 4 when "$schema" names it,
// draft 7 rules otherwise). Problems read as Helm's validator words them, "<field>: <text>"
// with the field dot-joined from the root ("(root)", "image.tag", "list.0"), for: required,
// type, enum, const, minimum/maximum (and their exclusive forms), multipleOf, pattern,
// minLength/maxLength, minItems/maxItems, additionalProperties, anyOf, oneOf. A problem of
// another keyword keeps valijson's own sentence. Numbers without a fraction count as integers,
// as in Helm (values files give float64s).

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/helm/chart/chart.h"
#include "platform/value/value.h"

namespace zarn::helm {

struct SchemaProblem {
  std::string field;        // "(root)" or the dot-joined path
  std::string description;  // "age is required", "Must be greater than or equal to 0"
};

enum class SchemaDraft { kFromSchema, kDraft4, kDraft6, kDraft7 };

// Validates a JSON instance against a JSON schema, both as text. Errors (not problems): a text
// that is not JSON (Go's decoder texts) and a schema the validator cannot load ("unable to load
// schema: <reason>", e.g. a remote $ref).
[[nodiscard]] Result<std::vector<SchemaProblem>> ValidateJSONSchema(
    std::string_view schema_json, std::string_view instance_json,
    SchemaDraft draft = SchemaDraft::kFromSchema);

// Helm's ValidateAgainstSingleSchema: the values (nil counts as {}) against one schema. The
// error text is one "- <field>: <description>\n" line per problem.
[[nodiscard]] Result<void> ValidateAgainstSingleSchema(const value::Value& values,
                                                       std::string_view schema_json);

// Helm's check of a chart tree: the chart's schema (when it has one) on `values`, then each
// sub-chart, recursively, on values[<sub-chart name>]. The error text is Helm's own header line,
// word for word (callers and the helm template goldens compare it), followed, for each failing
// chart in that order, by "<chart name>:\n" and its problem lines. A sub-chart
// whose values are missing or not a map is an error of its own (Helm's values are coalesced
// first, so every sub-chart has a map).
[[nodiscard]] Result<void> ValidateAgainstSchema(const Chart& chart, const value::Value& values);

}  // namespace zarn::helm
