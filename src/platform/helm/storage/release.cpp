/*
 * Converts a Release to its JSON record and back. MarshalRelease drives a single json::Writer
 * through the whole tree: the caller writes a key, a helper writes the complete value after it,
 * and errors are collected in the writer until the end. UnmarshalRelease first parses the text
 * into a value tree, then passes each object to DecodeStruct with a table of field names and
 * lambdas that fill the target in place. The two directions mirror each other, so a field added to
 * one needs its counterpart in the other, and a field the writer omits must have the default that
 * the reader leaves.
 */
#include "platform/helm/storage/release.h"

#include "platform/golang/base64.h"
#include "platform/golang/time_parse.h"
#include "platform/golang/time_zone.h"
#include "platform/helm/chart/metadata.h"
#include "platform/json/decode_struct.h"
#include "platform/json/unmarshal.h"
#include "platform/json/writer.h"

namespace zarn::helm {
namespace {

using value::Kind;
using value::Value;

// As in Go, the nines drop trailing zeros: half a second is written as ".5" and a whole second has
// no fraction at all.
constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
// Used for parsing only. Go's parser accepts a fraction after the seconds even when the layout has
// none, so this also reads what kRFC3339Nano writes.
constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

// ---- writing ----------------------------------------------------------------------------------

// Helm's time wrapper: a zero time is "".
void HelmTime(json::Writer& w, const golang::Time& t) {
  w.String(t.IsZero() ? std::string() : t.Format(kRFC3339Nano));
}

// Key and value are left out together. Fields that must appear even when empty are written with
// w.Key and w.String directly instead.
void OptString(json::Writer& w, std::string_view key, const std::string& s) {
  if (s.empty()) return;
  w.Key(key);
  w.String(s);
}

void OptStrings(json::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) return;
  w.Key(key);
  w.StringList(items);
}

// name and repository are written even when empty; the other fields vanish when empty or false.
void WriteDependency(json::Writer& w, const Dependency& d) {
  w.BeginObject();
  w.Key("name");
  w.String(d.name);
  OptString(w, "version", d.version);
  w.Key("repository");
  w.String(d.repository);
  OptString(w, "condition", d.condition);
  OptStrings(w, "tags", d.tags);
  if (d.enabled) {
    w.Key("enabled");
    w.Bool(true);
  }
  if (!d.import_values.empty()) {
    w.Key("import-values");
    w.Value(Value::NewList(d.import_values));
  }
  OptString(w, "alias", d.alias);
  w.EndObject();
}

// Writes [] for an empty list, so callers deal with that case first: WriteMetadata omits the key
// and WriteChart writes null for a lock.
void WriteDependencies(json::Writer& w, const std::vector<Dependency>& deps) {
  w.BeginArray();
  for (const Dependency& d : deps) WriteDependency(w, d);
  w.EndArray();
}

// The order of the calls is the order of the keys in the record, so moving one changes the stored
// text.
void WriteMetadata(json::Writer& w, const Metadata& md) {
  w.BeginObject();
  OptString(w, "name", md.name);
  OptString(w, "home", md.home);
  OptStrings(w, "sources", md.sources);
  OptString(w, "version", md.version);
  OptString(w, "description", md.description);
  OptStrings(w, "keywords", md.keywords);
  if (!md.maintainers.empty()) {
    w.Key("maintainers");
    w.BeginArray();
    for (const Maintainer& m : md.maintainers) {
      w.BeginObject();
      OptString(w, "name", m.name);
      OptString(w, "email", m.email);
      OptString(w, "url", m.url);
      w.EndObject();
    }
    w.EndArray();
  }
  OptString(w, "icon", md.icon);
  OptString(w, "apiVersion", md.api_version);
  OptString(w, "condition", md.condition);
  OptString(w, "tags", md.tags);
  OptString(w, "appVersion", md.app_version);
  if (md.deprecated) {
    w.Key("deprecated");
    w.Bool(true);
  }
  if (!md.annotations.empty()) {
    w.Key("annotations");
    w.BeginObject();
    // Only an empty annotation map is omitted. An annotation with an empty value is kept, as
    // {"a":""}.
    for (const auto& [k, v] : md.annotations) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  OptString(w, "kubeVersion", md.kube_version);
  if (!md.dependencies.empty()) {
    w.Key("dependencies");
    WriteDependencies(w, md.dependencies);
  }
  OptString(w, "type", md.type);
  w.EndObject();
}

// []*chart.File: a loaded chart without such files holds a nil slice.
void WriteFiles(json::Writer& w, const std::vector<File>& files) {
  if (files.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const File& f : files) {
    w.BeginObject();
    w.Key("name");
    w.String(f.name);
    w.Key("data");
    // File contents can be arbitrary bytes, which a JSON string cannot carry, hence base64. An
    // empty file still gets its "data" key, with "".
    w.String(golang::Base64Encode(f.data));
    w.EndObject();
  }
  w.EndArray();
}

// Unlike the metadata and the release around it, a chart writes each of its keys every time; a
// missing lock or schema and an empty file list appear as null.
void WriteChart(json::Writer& w, const Chart& c) {
  w.BeginObject();
  w.Key("metadata");
  WriteMetadata(w, c.metadata);
  w.Key("lock");
  if (!c.lock) {
    w.Null();
  } else {
    w.BeginObject();
    w.Key("generated");
    // A plain time.Time: the zero time is written as such, not as "".
    golang::Time generated;
    // The lock keeps its timestamp as text, so it is parsed and formatted again to reach the
    // record's form. Text that is empty or does not parse leaves the zero time, written as
    // 0001-01-01T00:00:00Z, and does not fail the whole record.
    if (!c.lock->generated.empty()) {
      if (auto t = golang::ParseTime(kRFC3339, c.lock->generated, golang::Location::Local())) {
        generated = *t;
      }
    }
    w.String(generated.Format(kRFC3339Nano));
    w.Key("digest");
    w.String(c.lock->digest);
    w.Key("dependencies");
    if (c.lock->dependencies.empty()) {
      w.Null();
    } else {
      WriteDependencies(w, c.lock->dependencies);
    }
    w.EndObject();
  }
  w.Key("templates");
  WriteFiles(w, c.templates);
  w.Key("values");
  w.Value(c.values);
  w.Key("schema");
  if (c.schema.empty()) {
    w.Null();
  } else {
    w.String(golang::Base64Encode(c.schema));
  }
  w.Key("files");
  WriteFiles(w, c.files);
  w.EndObject();
}

// Decides whether the release's config is omitted. Nil and an empty map are treated alike, so a
// config of {} is not written and reads back as nil.
bool EmptyMapOrNil(const Value& v) {
  if (v.IsNil()) return true;
  return v.kind() == Kind::kMap && v.AsMap()->items.empty();
}

// ---- reading ----------------------------------------------------------------------------------

// The record's fields are named in errors as "<Struct>.<field>" by the decoders below.
Error TypeError(const Value& v, std::string_view field, std::string_view go_type) {
  // The kind in the message comes from the value found, while go_type is the Go type the field
  // expects; callers spell it exactly as Go prints it.
  return json::UnmarshalTypeError(json::TypeName(v), field, go_type);
}

using Field = json::Field;

// A struct that stands at `field` ("" for the record itself).
Result<void> DecodeStruct(const Value& v, std::string_view field, std::string_view go_type,
                          std::vector<Field> fields) {
  // Runs the lambda of each matching field before it returns, so the callers' tables may capture
  // locals by reference.
  return json::DecodeStruct(v, {std::string(go_type), std::move(fields)},
                            json::At{.place = json::Place::Named(field)});
}

Result<void> DecodeString(const Value& v, std::string_view field, std::string* out) {
  // Null leaves *out as the caller had it, so the target must start at its default. DecodeStrings
  // and DecodeBytes clear theirs first.
  if (v.IsNil()) return {};
  if (v.kind() != Kind::kString) return std::unexpected(TypeError(v, field, "string"));
  *out = v.AsString();
  return {};
}

Result<void> DecodeStrings(const Value& v, std::string_view field, std::string_view go_type,
                           std::vector<std::string>* out) {
  out->clear();
  if (v.IsNil()) return {};
  if (v.kind() != Kind::kList) return std::unexpected(TypeError(v, field, go_type));
  // A null item is kept as an empty string, so ["a", null] gives two entries. An item of the wrong
  // type is reported under the list's field name, with "string" as the expected type.
  for (const Value& item : v.AsList()->items) {
    std::string s;
    ZARN_TRY(DecodeString(item, field, &s));
    out->push_back(std::move(s));
  }
  return {};
}

Result<void> DecodeInt(const Value& v, std::string_view field, int64_t* out) {
  if (v.IsNil()) return {};
  // The parser delivers numbers as float64, so integers beyond 2^53 may have been rounded before
  // they get here: 9007199254740993 arrives as 9007199254740992.
  if (v.kind() != Kind::kFloat64) return std::unexpected(TypeError(v, field, "int"));
  double f = v.AsFloat();
  // Out of int64's range (the cast would be undefined) or not a whole number.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The range is tested first because || then skips the cast for a value that does not fit.
  // Writing it as a negated condition also rejects NaN, for which both comparisons are false.
  // -2^63 is accepted and 2^63 is not; 3.0 passes, while 1.5 casts to 1, differs from itself and
  // fails.
  if (!(f >= -kLimit && f < kLimit) || f != static_cast<double>(static_cast<int64_t>(f))) {
    return std::unexpected(
        json::UnmarshalTypeError("number " + *json::FormatNumber(f), field, "int"));
  }
  *out = static_cast<int64_t>(f);
  return {};
}

// Helm's time wrapper: null and "" are the zero time; anything else RFC 3339.
Result<void> DecodeTime(const Value& v, std::string_view field, golang::Time* out) {
  if (v.IsNil()) {
    *out = golang::Time();
    return {};
  }
  if (v.kind() != Kind::kString) return std::unexpected(TypeError(v, field, "time.Time"));
  if (v.AsString().empty()) {
    *out = golang::Time();
    return {};
  }
  auto t = golang::ParseTime(kRFC3339, v.AsString(), golang::Location::Local());
  // The parser's own error goes out unchanged, so it does not name the field.
  if (!t) return std::unexpected(t.error());
  *out = *t;
  return {};
}

// Reverses the base64 of WriteFiles and of the chart schema. Null gives empty bytes, and text that
// is not base64 fails the record.
Result<void> DecodeBytes(const Value& v, std::string_view field, std::string* out) {
  out->clear();
  if (v.IsNil()) return {};
  if (v.kind() != Kind::kString) return std::unexpected(TypeError(v, field, "[]uint8"));
  ZARN_ASSIGN_OR_RETURN(*out, golang::Base64Decode(v.AsString()));
  return {};
}

Result<void> DecodeFiles(const Value& v, std::string_view field, std::vector<File>* out) {
  out->clear();
  if (v.IsNil()) return {};
  if (v.kind() != Kind::kList) return std::unexpected(TypeError(v, field, "[]*chart.File"));
  for (const Value& item : v.AsList()->items) {
    File f;
    ZARN_TRY(DecodeStruct(
        item, field, "chart.File",
        {{"name",
          [&](const Value& x, const json::At&) { return DecodeString(x, "File.name", &f.name); }},
         {"data",
          [&](const Value& x, const json::At&) { return DecodeBytes(x, "File.data", &f.data); }}}));
    // The vector holds File values and has no place for a nil pointer, so a null entry adds
    // nothing: a list of a file, null and another file gives two files.
    if (!item.IsNil()) out->push_back(std::move(f));
  }
  return {};
}

// Used for the chart's values and the release's config, where the result is either nil or a map; a
// list or a scalar is an error.
Result<void> DecodeMap(const Value& v, std::string_view field, Value* out) {
  if (v.IsNil()) {
    *out = Value();
    return {};
  }
  if (v.kind() != Kind::kMap) {
    return std::unexpected(TypeError(v, field, "map[string]interface {}"));
  }
  *out = v;
  return {};
}

// The chart is built behind a shared_ptr and returned only when each field has decoded, so a
// failure never exposes a half-filled chart. A null chart is handled by UnmarshalRelease before
// this is called.
Result<std::shared_ptr<Chart>> DecodeChart(const Value& v) {
  auto chart = std::make_shared<Chart>();
  ZARN_TRY(DecodeStruct(
      v, "Release.chart", "chart.Chart",
      {{"metadata",
        [&](const Value& x, const json::At&) -> Result<void> {
          // DecodeMetadataValue takes this as an output; nothing here reads it afterwards.
          MetadataNulls nulls;
          auto r = DecodeMetadataValue(x, &chart->metadata, &nulls);
          if (!r) return std::unexpected(r.error());
          return {};
        }},
       {"lock",
        [&](const Value& x, const json::At&) -> Result<void> {
          ZARN_ASSIGN_OR_RETURN(chart->lock, DecodeLockValue(x));
          return {};
        }},
       {"templates",
        [&](const Value& x, const json::At&) {
          return DecodeFiles(x, "Chart.templates", &chart->templates);
        }},
       {"values", [&](const Value& x,
                      const json::At&) { return DecodeMap(x, "Chart.values", &chart->values); }},
       {"schema", [&](const Value& x,
                      const json::At&) { return DecodeBytes(x, "Chart.schema", &chart->schema); }},
       {"files", [&](const Value& x, const json::At&) {
          return DecodeFiles(x, "Chart.files", &chart->files);
        }}}));
  return chart;
}

// Fills an info that the caller has already created. The status is taken as any string: a name
// outside the kStatus* constants is stored and not rejected.
Result<void> DecodeInfo(const Value& v, ReleaseInfo* info) {
  return DecodeStruct(
      v, "Release.info", "release.Info",
      {{"first_deployed",
        [&](const Value& x, const json::At&) {
          return DecodeTime(x, "Info.first_deployed", &info->first_deployed);
        }},
       {"last_deployed",
        [&](const Value& x, const json::At&) {
          return DecodeTime(x, "Info.last_deployed", &info->last_deployed);
        }},
       {"deleted", [&](const Value& x,
                       const json::At&) { return DecodeTime(x, "Info.deleted", &info->deleted); }},
       {"description",
        [&](const Value& x, const json::At&) {
          return DecodeString(x, "Info.description", &info->description);
        }},
       {"status", [&](const Value& x,
                      const json::At&) { return DecodeString(x, "Info.status", &info->status); }},
       {"notes", [&](const Value& x,
                     const json::At&) { return DecodeString(x, "Info.notes", &info->notes); }},
       // Filled in memory only (helm status --show-resources); never read back.
       {"resources", [](const Value&, const json::At&) -> Result<void> { return {}; }}});
}

// Fields missing from the record keep the Hook's defaults, which agrees with the writer: a weight
// of 0 is not written and comes back as 0.
Result<void> DecodeHook(const Value& v, Hook* h) {
  return DecodeStruct(
      v, "Release.hooks", "release.Hook",
      {{"name",
        [&](const Value& x, const json::At&) { return DecodeString(x, "Hook.name", &h->name); }},
       {"kind",
        [&](const Value& x, const json::At&) { return DecodeString(x, "Hook.kind", &h->kind); }},
       {"path",
        [&](const Value& x, const json::At&) { return DecodeString(x, "Hook.path", &h->path); }},
       {"manifest",
        [&](const Value& x, const json::At&) {
          return DecodeString(x, "Hook.manifest", &h->manifest);
        }},
       {"events",
        [&](const Value& x, const json::At&) {
          return DecodeStrings(x, "Hook.events", "[]release.HookEvent", &h->events);
        }},
       {"last_run",
        [&](const Value& x, const json::At&) {
          // A reference into the hook, so the nested table writes straight to h->last_run and no
          // copy back is needed.
          HookExecution& run = h->last_run;
          return DecodeStruct(x, "Hook.last_run", "release.HookExecution",
                              {{"started_at",
                                [&](const Value& y, const json::At&) {
                                  return DecodeTime(y, "HookExecution.started_at", &run.started_at);
                                }},
                               {"completed_at",
                                [&](const Value& y, const json::At&) {
                                  return DecodeTime(y, "HookExecution.completed_at",
                                                    &run.completed_at);
                                }},
                               {"phase", [&](const Value& y, const json::At&) {
                                  return DecodeString(y, "HookExecution.phase", &run.phase);
                                }}});
        }},
       {"weight",
        [&](const Value& x, const json::At&) { return DecodeInt(x, "Hook.weight", &h->weight); }},
       {"delete_policies", [&](const Value& x, const json::At&) {
          return DecodeStrings(x, "Hook.delete_policies", "[]release.HookDeletePolicy",
                               &h->delete_policies);
        }}});
}

}  // namespace

// Compares with the exact stored spelling, so "Pending-Install" is not pending.
bool IsPendingStatus(std::string_view status) {
  return status == kStatusPendingInstall || status == kStatusPendingUpgrade ||
         status == kStatusPendingRollback;
}

const std::string& Release::Status() const {
  // Static because the method returns a reference, which must outlive the call when there is no
  // info. With info, the reference points into the release and is valid only while that info
  // exists.
  static const std::string kEmpty;
  return info ? info->status : kEmpty;
}

Result<std::string> MarshalRelease(const Release& rel) {
  json::Writer w;
  w.BeginObject();
  OptString(w, "name", rel.name);
  // Without info the key is absent. With it the three times are always written, if only as "",
  // while the three strings are omitted when empty.
  if (rel.info) {
    const ReleaseInfo& info = *rel.info;
    w.Key("info");
    w.BeginObject();
    w.Key("first_deployed");
    HelmTime(w, info.first_deployed);
    w.Key("last_deployed");
    HelmTime(w, info.last_deployed);
    w.Key("deleted");
    HelmTime(w, info.deleted);
    OptString(w, "description", info.description);
    OptString(w, "status", info.status);
    OptString(w, "notes", info.notes);
    w.EndObject();
  }
  if (rel.chart) {
    w.Key("chart");
    WriteChart(w, *rel.chart);
  }
  if (!EmptyMapOrNil(rel.config)) {
    w.Key("config");
    w.Value(rel.config);
  }
  OptString(w, "manifest", rel.manifest);
  if (!rel.hooks.empty()) {
    w.Key("hooks");
    w.BeginArray();
    // Each hook is written inline with the same omission rules. Within last_run, though, the phase
    // appears even when empty, so a hook that has not run still has all three keys.
    for (const Hook& h : rel.hooks) {
      w.BeginObject();
      OptString(w, "name", h.name);
      OptString(w, "kind", h.kind);
      OptString(w, "path", h.path);
      OptString(w, "manifest", h.manifest);
      OptStrings(w, "events", h.events);
      // A struct is never empty to omitempty.
      w.Key("last_run");
      w.BeginObject();
      w.Key("started_at");
      HelmTime(w, h.last_run.started_at);
      w.Key("completed_at");
      HelmTime(w, h.last_run.completed_at);
      w.Key("phase");
      w.String(h.last_run.phase);
      w.EndObject();
      // Only zero is dropped; a negative weight such as -5 is written.
      if (h.weight != 0) {
        w.Key("weight");
        w.Int(h.weight);
      }
      OptStrings(w, "delete_policies", h.delete_policies);
      w.EndObject();
    }
    w.EndArray();
  }
  if (rel.version != 0) {
    w.Key("version");
    w.Int(rel.version);
  }
  OptString(w, "namespace", rel.namespace_name);
  w.EndObject();
  // The helpers return nothing, so a value that could not be written shows up only here. The check
  // has to come before Take, or incomplete text would be handed out as a record.
  if (!w.ok()) return std::unexpected(w.error());
  return w.Take();
}

Result<Release> UnmarshalRelease(std::string_view text) {
  json::Decoded doc = json::Unmarshal(text);
  // Malformed JSON stops here, before any field is decoded; the errors further down concern values
  // of the wrong type or form.
  if (!doc.error.IsNull()) return std::unexpected(doc.error);
  Release rel;
  ZARN_TRY(DecodeStruct(
      doc.value, "", "release.Release",
      {{"name", [&](const Value& x,
                    const json::At&) { return DecodeString(x, "Release.name", &rel.name); }},
       {"info",
        [&](const Value& x, const json::At&) -> Result<void> {
          if (x.IsNil()) {
            rel.info.reset();
            return {};
          }
          // The info has to exist before DecodeInfo can fill it. Null and {} therefore differ:
          // null means no info, while {} gives an info with defaults, which MarshalRelease writes
          // back with three empty times.
          rel.info.emplace();
          return DecodeInfo(x, &*rel.info);
        }},
       {"chart",
        [&](const Value& x, const json::At&) -> Result<void> {
          if (x.IsNil()) {
            rel.chart.reset();
            return {};
          }
          ZARN_ASSIGN_OR_RETURN(rel.chart, DecodeChart(x));
          return {};
        }},
       {"config", [&](const Value& x,
                      const json::At&) { return DecodeMap(x, "Release.config", &rel.config); }},
       {"manifest",
        [&](const Value& x, const json::At&) {
          return DecodeString(x, "Release.manifest", &rel.manifest);
        }},
       {"hooks",
        [&](const Value& x, const json::At&) -> Result<void> {
          // Clearing first means that null gives no hooks and a list replaces what was there
          // instead of adding to it.
          rel.hooks.clear();
          if (x.IsNil()) return {};
          if (x.kind() != Kind::kList) {
            return std::unexpected(TypeError(x, "Release.hooks", "[]*release.Hook"));
          }
          for (const Value& item : x.AsList()->items) {
            Hook h;
            // The hook is decoded into a local and added only on success. Unlike DecodeFiles,
            // there is no test for a null entry before it is added.
            ZARN_TRY(DecodeHook(item, &h));
            rel.hooks.push_back(std::move(h));
          }
          return {};
        }},
       {"version", [&](const Value& x,
                       const json::At&) { return DecodeInt(x, "Release.version", &rel.version); }},
       {"namespace", [&](const Value& x, const json::At&) {
          return DecodeString(x, "Release.namespace", &rel.namespace_name);
        }}}));
  return rel;
}

}  // namespace zarn::helm
