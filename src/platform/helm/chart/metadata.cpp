/*
 * Turns chart metadata and lock documents into Metadata and Lock records, then cleans and checks
 * the metadata. Text goes through ReadDocument into one dynamic value, and tables of Field
 * entries, each pairing a key with a callback, copy the parts of that value into the records.
 * Values that were read elsewhere enter at DecodeMetadataValue or DecodeLockValue and use the same
 * callbacks. MetadataNulls links the two stages: metadata decoding skips null list entries but
 * notes them there, and ValidateMetadata turns the notes into errors, so the object filled by
 * decoding has to be handed on to validation.
 */
#include "platform/helm/chart/metadata.h"

#include <cctype>
#include <set>
#include <vector>

#include "platform/golang/path.h"
#include "platform/golang/quote.h"
#include "platform/golang/unicode.h"
#include "platform/golang/utf8.h"
#include "platform/helm/chart/helm_text.h"
#include "platform/json/decode_struct.h"
#include "platform/semver/version.h"
#include "platform/yaml/yaml.h"

namespace zarn::helm {
namespace {

using value::Kind;
using value::Value;

// `out` is written only on success. Null succeeds without touching it, so the caller's starting
// value decides what null means: the previous text for a metadata field, an empty string where the
// caller passes a fresh local.
Result<void> DecodeText(const Value& v, std::string_view field, std::string* out) {
  if (v.IsNil()) return {};
  if (v.kind() == Kind::kString) {
    *out = v.AsString();
    return {};
  }
  if (auto s = yaml::CoerceToJSONString(v)) {
    *out = std::move(*s);
    return {};
  }
  return std::unexpected(internal::YAMLFieldTypeError(v, field, "string"));
}

// Stricter than DecodeText: nothing is coerced, so the quoted string "true" is a type error here.
Result<void> DecodeBool(const Value& v, std::string_view field, bool* out) {
  if (v.IsNil()) return {};
  if (v.kind() != Kind::kBool)
    return std::unexpected(internal::YAMLFieldTypeError(v, field, "bool"));
  *out = v.AsBool();
  return {};
}

// Replaces the list instead of appending to it. Null empties it, unlike the scalar decoders, which
// keep the old value. A null item becomes an empty string because `s` starts empty: ["a", null]
// gives {"a", ""}. When an item fails, the items before it stay in `out`.
Result<void> DecodeTexts(const Value& v, std::string_view field, std::vector<std::string>* out) {
  if (v.IsNil()) {
    out->clear();
    return {};
  }
  if (v.kind() != Kind::kList)
    return std::unexpected(internal::YAMLFieldTypeError(v, field, "[]string"));
  out->clear();
  for (const Value& item : v.AsList()->items) {
    std::string s;
    ZARN_TRY(DecodeText(item, field, &s));
    out->push_back(std::move(s));
  }
  return {};
}

using Field = json::Field;

// A struct that stands at `field` ("" for the document).
Result<void> DecodeStruct(const Value& v, std::string_view field, std::string_view go_type,
                          std::vector<Field> fields) {
  return json::DecodeStruct(
      v, {std::string(go_type), std::move(fields)},
      json::At{json::Place::Named(field), {.type_error_prefix = yaml::kJSONStepErrorPrefix}});
}

// The callbacks hold the pointer `d` and, through their copy of `path`, a view of `owner`. Both
// must outlive the decoding that runs them; DecodeDependencies ensures this by keeping the record
// and the field name as locals around the call.
std::vector<Field> DependencyFields(Dependency* d, std::string_view owner) {
  auto path = [owner](std::string_view name) {
    return std::string(owner) + "." + std::string(name);
  };
  return {
      {"name",
       [=](const Value& v, const json::At&) { return DecodeText(v, path("name"), &d->name); }},
      {"version", [=](const Value& v,
                      const json::At&) { return DecodeText(v, path("version"), &d->version); }},
      {"repository",
       [=](const Value& v, const json::At&) {
         return DecodeText(v, path("repository"), &d->repository);
       }},
      {"condition",
       [=](const Value& v, const json::At&) {
         return DecodeText(v, path("condition"), &d->condition);
       }},
      {"tags",
       [=](const Value& v, const json::At&) { return DecodeTexts(v, path("tags"), &d->tags); }},
      {"enabled", [=](const Value& v,
                      const json::At&) { return DecodeBool(v, path("enabled"), &d->enabled); }},
      {"import-values",
       [=](const Value& v, const json::At&) -> Result<void> {
         if (v.IsNil()) {
           d->import_values.clear();
           return {};
         }
         // Checked before the round trip, so that the error describes the value as it was read and
         // AsList below is given a list.
         if (v.kind() != Kind::kList) {
           return std::unexpected(
               internal::YAMLFieldTypeError(v, path("import-values"), "[]interface {}"));
         }
         // The JSON step turns numbers into float64, as Helm sees them.
         ZARN_ASSIGN_OR_RETURN(Value list, yaml::JSONRoundTrip(v));
         d->import_values = list.AsList()->items;
         return {};
       }},
      {"alias",
       [=](const Value& v, const json::At&) { return DecodeText(v, path("alias"), &d->alias); }},
  };
}

// A list of dependency records; a null entry is skipped and its place reported.
Result<void> DecodeDependencies(const Value& v, std::string_view owner,
                                std::vector<Dependency>* out, std::optional<size_t>* null_at) {
  std::string field = std::string(owner) + ".dependencies";
  out->clear();
  if (v.IsNil()) return {};
  if (v.kind() != Kind::kList) {
    return std::unexpected(internal::YAMLFieldTypeError(v, field, "[]*chart.Dependency"));
  }
  for (const Value& item : v.AsList()->items) {
    if (item.IsNil()) {
      // Only the first null is recorded, as the number of real records before it. For [a, null, b,
      // null], `null_at` becomes 1 and `out` holds a and b. The lock decoder passes nullptr, so
      // there nulls are dropped without a trace.
      if (null_at != nullptr && !*null_at) *null_at = out->size();
      continue;
    }
    Dependency d;
    // `d` joins the list only once all its fields have decoded, so a failing entry never leaves a
    // half-filled record behind, though the entries before it remain.
    ZARN_TRY(DecodeStruct(item, field, "chart.Dependency", DependencyFields(&d, field)));
    out->push_back(std::move(d));
  }
  return {};
}

// YAML text to the JSON-shaped value the struct decoding reads: string keys, scalars keeping their
// YAML kinds (so that text fields can take the coerced forms).
Result<Value> ReadDocument(std::string_view text) {
  auto v2 = yaml::UnmarshalV2(text);
  // Parsing and key conversion are reported under one prefix, so a caller sees a single conversion
  // step.
  if (!v2) return std::unexpected(PlainWrap(v2.error(), "error converting YAML to JSON"));
  auto json = yaml::ToJSONCompatible(*v2);
  if (!json) return std::unexpected(PlainWrap(json.error(), "error converting YAML to JSON"));
  return std::move(*json);
}

}  // namespace

std::string SanitizeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, width] = golang::DecodeRune(s);
    s.remove_prefix(width);
    // White space has to be tested first: a tab or newline is not printable and would otherwise
    // vanish, joining two words. "a\tb" becomes "a b".
    if (golang::IsSpace(r)) {
      out.push_back(' ');
    } else if (golang::IsPrint(r)) {
      golang::AppendRune(out, r);
    }
  }
  return out;
}

Result<void> DecodeMetadata(std::string_view text, Metadata* md, MetadataNulls* nulls) {
  ZARN_ASSIGN_OR_RETURN(Value doc, ReadDocument(text));
  return DecodeMetadataValue(doc, md, nulls);
}

// Callbacks write into `md` as they run, so after an error some fields may already hold new
// values; a caller that needs the old record intact should decode into a copy.
Result<void> DecodeMetadataValue(const value::Value& doc, Metadata* md, MetadataNulls* nulls) {
  // The helpers capture `name` as a view, which is sound because they are given string literals
  // only.
  auto text_field = [](std::string_view name, std::string* out) {
    return Field{std::string(name), [name, out](const Value& v, const json::At&) {
                   return DecodeText(v, "Metadata." + std::string(name), out);
                 }};
  };
  auto texts_field = [](std::string_view name, std::vector<std::string>* out) {
    return Field{std::string(name), [name, out](const Value& v, const json::At&) {
                   return DecodeTexts(v, "Metadata." + std::string(name), out);
                 }};
  };
  std::vector<Field> fields = {
      text_field("name", &md->name),
      text_field("home", &md->home),
      texts_field("sources", &md->sources),
      text_field("version", &md->version),
      text_field("description", &md->description),
      texts_field("keywords", &md->keywords),
      {"maintainers",
       [md, nulls](const Value& v, const json::At&) -> Result<void> {
         md->maintainers.clear();
         if (v.IsNil()) return {};
         if (v.kind() != Kind::kList) {
           return std::unexpected(
               internal::YAMLFieldTypeError(v, "Metadata.maintainers", "[]*chart.Maintainer"));
         }
         for (const Value& item : v.AsList()->items) {
           if (item.IsNil()) {
             nulls->maintainer = true;
             continue;
           }
           Maintainer m;
           std::string f = "Metadata.maintainers";
           // These callbacks capture `m` and `f` by reference, which holds because they run inside
           // this call and are not kept.
           ZARN_TRY(DecodeStruct(
               item, f, "chart.Maintainer",
               {{"name",
                 [&](const Value& x, const json::At&) { return DecodeText(x, f, &m.name); }},
                {"email",
                 [&](const Value& x, const json::At&) { return DecodeText(x, f, &m.email); }},
                {"url",
                 [&](const Value& x, const json::At&) { return DecodeText(x, f, &m.url); }}}));
           md->maintainers.push_back(std::move(m));
         }
         return {};
       }},
      text_field("icon", &md->icon),
      text_field("apiVersion", &md->api_version),
      text_field("condition", &md->condition),
      text_field("tags", &md->tags),
      text_field("appVersion", &md->app_version),
      {"deprecated",
       [md](const Value& v, const json::At&) {
         return DecodeBool(v, "Metadata.deprecated", &md->deprecated);
       }},
      {"annotations",
       [md](const Value& v, const json::At&) -> Result<void> {
         md->annotations.clear();
         if (v.IsNil()) return {};
         if (v.kind() != Kind::kMap) {
           return std::unexpected(
               internal::YAMLFieldTypeError(v, "Metadata.annotations", "map[string]string"));
         }
         // A null annotation keeps its key with an empty value, since `s` is new for each entry.
         for (const auto& [key, item] : v.AsMap()->items) {
           std::string s;
           ZARN_TRY(DecodeText(item, "Metadata.annotations", &s));
           md->annotations[key] = std::move(s);
         }
         return {};
       }},
      text_field("kubeVersion", &md->kube_version),
      {"dependencies",
       [md, nulls](const Value& v, const json::At&) {
         // The recorded position belongs to one particular list, so it is dropped before another
         // is decoded; a stale one would make validation refuse a list without nulls.
         nulls->dependency.reset();
         return DecodeDependencies(v, "Metadata", &md->dependencies, &nulls->dependency);
       }},
      text_field("type", &md->type),
  };
  return DecodeStruct(doc, "", "chart.Metadata", fields);
}

Result<std::optional<Lock>> DecodeLock(std::string_view text) {
  ZARN_ASSIGN_OR_RETURN(Value doc, ReadDocument(text));
  return DecodeLockValue(doc);
}

Result<std::optional<Lock>> DecodeLockValue(const value::Value& doc) {
  // Only a null document gives nullopt. An empty mapping "{}" gives a Lock with its default
  // fields.
  if (doc.IsNil()) return std::optional<Lock>();
  Lock lock;
  std::vector<Field> fields = {
      {"generated",
       [&](const Value& v, const json::At&) -> Result<void> {
         if (v.IsNil()) return {};
         // Not read through DecodeText, so a number or boolean is refused here instead of becoming
         // text.
         if (v.kind() != Kind::kString) {
           return std::unexpected(internal::YAMLFieldTypeError(v, "Lock.generated", "time.Time"));
         }
         lock.generated = v.AsString();
         return {};
       }},
      {"digest",
       [&](const Value& v, const json::At&) { return DecodeText(v, "Lock.digest", &lock.digest); }},
      {"dependencies",
       [&](const Value& v, const json::At&) {
         return DecodeDependencies(v, "Lock", &lock.dependencies, nullptr);
       }},
  };
  ZARN_TRY(DecodeStruct(doc, "", "chart.Lock", fields));
  return std::optional<Lock>(std::move(lock));
}

// The first failure is returned, so the order of the checks decides which message a chart with
// several faults gets. Cleaning done before that point stays in `md`.
Result<void> ValidateMetadata(Metadata* md, const MetadataNulls& nulls) {
  auto invalid = [](std::string text) {
    return std::unexpected(PlainError("validation: " + text));
  };
  // Cleaning comes before the checks, so a name made up only of unprintable characters ends as
  // "name is required". apiVersion, version and type are absent from this list and are checked
  // exactly as written.
  for (std::string* s : {&md->name, &md->description, &md->home, &md->icon, &md->condition,
                         &md->tags, &md->app_version, &md->kube_version}) {
    *s = SanitizeString(*s);
  }
  for (auto& s : md->sources) s = SanitizeString(s);
  for (auto& s : md->keywords) s = SanitizeString(s);

  if (md->api_version.empty()) return invalid("chart.metadata.apiVersion is required");
  if (md->name.empty()) return invalid("chart.metadata.name is required");
  // PathBase returns the last path element, so "a/b" gives "b" and differs from the name.
  if (md->name != golang::PathBase(md->name)) {
    return invalid(fmt::format("chart.metadata.name {} is invalid", golang::Quote(md->name)));
  }
  if (md->version.empty()) return invalid("chart.metadata.version is required");
  if (!semver::NewVersion(md->version).has_value()) {
    return invalid(fmt::format("chart.metadata.version {} is invalid", golang::Quote(md->version)));
  }
  if (!md->type.empty() && md->type != "application" && md->type != "library") {
    return invalid("chart.metadata.type must be application or library");
  }
  if (nulls.maintainer) return invalid("maintainers must not contain empty or null nodes");
  for (auto& m : md->maintainers) {
    m.name = SanitizeString(m.name);
    m.email = SanitizeString(m.email);
    m.url = SanitizeString(m.url);
  }
  std::set<std::string> seen;
  // Runs one step past the last record so that a trailing null is found too: [a, null] leaves one
  // record and a null position of 1, which matches only at i == 1. The break then keeps that extra
  // step from indexing the list.
  for (size_t i = 0; i <= md->dependencies.size(); ++i) {
    // Comparing by position keeps the document's order of errors: a bad alias before the null
    // entry is reported first. An empty optional equals no index.
    if (nulls.dependency == i) return invalid("dependencies must not contain empty or null nodes");
    if (i == md->dependencies.size()) break;
    Dependency& d = md->dependencies[i];
    d.name = SanitizeString(d.name);
    d.version = SanitizeString(d.version);
    d.repository = SanitizeString(d.repository);
    d.condition = SanitizeString(d.condition);
    for (auto& t : d.tags) t = SanitizeString(t);
    // The alias is tested as written, without cleaning, so a blank or tab in it is refused. The
    // cast matters because std::isalnum is undefined for negative char values, which bytes above
    // 127 can be.
    bool alias_ok = !d.alias.empty();
    for (char c : d.alias) {
      alias_ok = alias_ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
    }
    if (!d.alias.empty() && !alias_ok) {
      return invalid(fmt::format("dependency {} has disallowed characters in the alias",
                                 golang::Quote(d.name)));
    }
    // Names and aliases share one set. Two "redis" entries pass with aliases "a" and "b", while a
    // dependency named "db" clashes with another whose alias is "db".
    const std::string& key = d.alias.empty() ? d.name : d.alias;
    if (!seen.insert(key).second) {
      return invalid(
          fmt::format("more than one dependency with name or alias {}", golang::Quote(key)));
    }
  }
  return {};
}

}  // namespace zarn::helm
