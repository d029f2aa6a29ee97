/*
 * Renders a chart and its sub-charts into a map from template path to text. CollectTemplates walks
 * the chart tree, builds the data that each chart's templates see and registers their texts;
 * Render then parses them, in the order ParseOrder gives, into one template set before running the
 * first. StructObject and ChartObject make chart metadata behave like Go structs when a template
 * reads a field, prints the value or turns it into JSON. A chart's data map is shared by its
 * templates and changed between runs, so they are run one after another.
 */
#include "platform/helm/chart/engine.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/golang/path.h"
#include "platform/golang/strings.h"
#include "platform/helm/chart/files.h"
#include "platform/json/marshal.h"
#include "platform/tmpl/funcs/helm.h"
#include "platform/tmpl/printer.h"
#include "platform/tmpl/template.h"

namespace zarn::helm {
namespace {

using value::Value;

// A Go struct as templates see it: fields by Go name, printed with %v, written to JSON in field
// order under their json names.
struct FieldDef {
  std::string go_name;
  Value v;
  std::string json_name;  // empty: not written (embedded or untagged fields handled by callers)
  // When set, the JSON leaves the field out if IsEmptyJSON holds for its value.
  bool omitempty = true;
};

// Follows the omitempty rule of Go's encoding/json: false, 0, nil and empty text, lists and maps
// count as empty. Whatever reaches the default, struct objects included, is written.
bool IsEmptyJSON(const Value& v) {
  switch (v.kind()) {
    case value::Kind::kNil:
      return true;
    case value::Kind::kBool:
      return !v.AsBool();
    case value::Kind::kString:
      return v.AsString().empty();
    case value::Kind::kList:
      return v.AsList()->items.empty();
    case value::Kind::kMap:
      return v.AsMap()->items.empty();
    case value::Kind::kInt:
    case value::Kind::kInt64:
      return v.AsInt() == 0;
    default:
      return false;
  }
}

// The field list is fixed at construction, and both printing and JSON follow its order. `pointer`
// affects only the printed form, since Go prints a pointer to a struct as "&{...}".
class StructObject : public value::Object, public json::Marshaler {
 public:
  StructObject(std::string type, std::vector<FieldDef> fields, bool pointer)
      : type_(std::move(type)), fields_(std::move(fields)), pointer_(pointer) {}

  std::string TypeName() const override { return type_; }
  // For an unknown name the result is false and `out` stays untouched.
  bool Field(const std::string& name, Value* out) const override {
    for (const auto& f : fields_) {
      if (f.go_name == name) {
        *out = f.v;
        return true;
      }
    }
    return false;
  }
  // Empty fields still get their separating space: a maintainer with just the name "ops" prints as
  // "&{ops  }".
  std::string Format() const override {
    std::string out = pointer_ ? "&{" : "{";
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i) out += ' ';
      out += tmpl::FormatValue(fields_[i].v);
    }
    return out + "}";
  }
  Result<std::string> MarshalJSON(bool escape_html) const override {
    std::string out = "{";
    // Commas depend on what has been written, not on the index, because leading fields may be left
    // out.
    bool first = true;
    for (const auto& f : fields_) {
      if (f.json_name.empty() || (f.omitempty && IsEmptyJSON(f.v))) continue;
      ZARN_ASSIGN_OR_RETURN(std::string key, json::Marshal(Value(f.json_name), escape_html));
      ZARN_ASSIGN_OR_RETURN(std::string val, json::Marshal(f.v, escape_html));
      if (!first) out += ',';
      first = false;
      out += key + ":" + val;
    }
    return out + "}";
  }
  const std::vector<FieldDef>& fields() const { return fields_; }

 private:
  std::string type_;
  std::vector<FieldDef> fields_;
  bool pointer_;
};

Value ObjectValue(std::shared_ptr<value::Object> o) { return Value(std::move(o)); }

Value Strings(const std::vector<std::string>& xs) {
  std::vector<Value> items(xs.begin(), xs.end());
  return Value::NewList(std::move(items), "string");
}

Value MaintainerObject(const Maintainer& m) {
  return ObjectValue(
      std::make_shared<StructObject>("*chart.Maintainer",
                                     std::vector<FieldDef>{{"Name", Value(m.name), "name"},
                                                           {"Email", Value(m.email), "email"},
                                                           {"URL", Value(m.url), "url"}},
                                     true));
}

// Name and repository are written even when empty, unlike the other fields: an unset repository
// appears as "repository":"".
Value DependencyObject(const Dependency& d) {
  Value imports = Value::NewList(d.import_values);
  return ObjectValue(std::make_shared<StructObject>(
      "*chart.Dependency",
      std::vector<FieldDef>{{"Name", Value(d.name), "name", false},
                            {"Version", Value(d.version), "version"},
                            {"Repository", Value(d.repository), "repository", false},
                            {"Condition", Value(d.condition), "condition"},
                            {"Tags", Strings(d.tags), "tags"},
                            {"Enabled", Value(d.enabled), "enabled"},
                            {"ImportValues", imports, "import-values"},
                            {"Alias", Value(d.alias), "alias"}},
      true));
}

// The position of an entry here is its position in printed and JSON output, so reordering the list
// changes what templates produce.
std::vector<FieldDef> MetadataFields(const Metadata& md) {
  std::vector<Value> maintainers;
  for (const auto& m : md.maintainers) maintainers.push_back(MaintainerObject(m));
  std::vector<Value> deps;
  for (const auto& d : md.dependencies) deps.push_back(DependencyObject(d));
  Value annotations = Value::NewMap("string");
  for (const auto& [k, v] : md.annotations) annotations.AsMap()->items[k] = Value(v);
  return {
      {"Name", Value(md.name), "name"},
      {"Home", Value(md.home), "home"},
      {"Sources", Strings(md.sources), "sources"},
      {"Version", Value(md.version), "version"},
      {"Description", Value(md.description), "description"},
      {"Keywords", Strings(md.keywords), "keywords"},
      {"Maintainers", Value::NewList(std::move(maintainers), "*chart.Maintainer"), "maintainers"},
      {"Icon", Value(md.icon), "icon"},
      {"APIVersion", Value(md.api_version), "apiVersion"},
      {"Condition", Value(md.condition), "condition"},
      {"Tags", Value(md.tags), "tags"},
      {"AppVersion", Value(md.app_version), "appVersion"},
      {"Deprecated", Value(md.deprecated), "deprecated"},
      {"Annotations", annotations, "annotations"},
      {"KubeVersion", Value(md.kube_version), "kubeVersion"},
      {"Dependencies", Value::NewList(std::move(deps), "*chart.Dependency"), "dependencies"},
      {"Type", Value(md.type), "type"},
  };
}

// .Chart: struct { chart.Metadata; IsRoot bool }. The metadata's fields are promoted (and
// written to JSON at the top level); the embedded struct itself is reachable as .Metadata.
class ChartObject : public value::Object, public json::Marshaler {
 public:
  // The metadata is built as a plain struct, not a pointer, so it prints without "&" inside the
  // outer braces.
  ChartObject(const Metadata& md, bool is_root)
      : metadata_(std::make_shared<StructObject>("chart.Metadata", MetadataFields(md), false)),
        is_root_(is_root) {}
  std::string TypeName() const override { return "struct { chart.Metadata; IsRoot bool }"; }
  // The two names of the outer struct are tried first; the rest falls through to the metadata,
  // which makes .Chart.Name and .Chart.Metadata.Name the same field.
  bool Field(const std::string& name, Value* out) const override {
    if (name == "IsRoot") {
      *out = Value(is_root_);
      return true;
    }
    if (name == "Metadata") {
      *out = Value(std::shared_ptr<value::Object>(metadata_));
      return true;
    }
    return metadata_->Field(name, out);
  }
  std::string Format() const override {
    return "{" + metadata_->Format() + (is_root_ ? " true}" : " false}");
  }
  Result<std::string> MarshalJSON(bool escape_html) const override {
    // Splices IsRoot into the finished metadata object: {"name":"web"} loses its brace, gains a
    // comma and becomes {"name":"web","IsRoot":true}. If no field was written, only "{" is left
    // and the comma is skipped.
    ZARN_ASSIGN_OR_RETURN(std::string md, metadata_->MarshalJSON(escape_html));
    md.pop_back();  // the closing brace
    if (md.size() > 1) md += ',';
    return md + "\"IsRoot\":" + (is_root_ ? "true" : "false") + "}";
  }

 private:
  std::shared_ptr<StructObject> metadata_;
  bool is_root_;
};

// Go's path.Join of two non-empty elements.
std::string JoinPath(std::string_view a, std::string_view b) {
  return golang::PathClean(std::string(a) + "/" + std::string(b));
}

// Case does not matter, so the type "Library" counts as well.
bool IsLibraryChart(const Chart& c) { return golang::EqualFoldASCII(c.metadata.type, "library"); }

// One registered template with what it needs to run. The text is owned here, and Render parses
// from views into it.
struct Renderable {
  std::string text;
  Value vals;  // the chart's data map, shared by its templates
  std::string base_path;
};

// Builds the data of `c` and registers its templates (sub-charts first, as Helm recurses).
Value CollectTemplates(const Chart& c, const Value& parent, const Value& release, const Value& caps,
                       std::map<std::string, Renderable>& out) {
  Value next = Value::NewMap();
  Value subcharts = Value::NewMap();
  auto& items = next.AsMap()->items;
  items["Chart"] = ObjectValue(std::make_shared<ChartObject>(c.metadata, c.IsRoot()));
  items["Files"] = Files::Make(c.files);
  items["Release"] = release;
  items["Capabilities"] = caps;
  // Remains an empty table for a sub-chart whose parent holds no table under its name, so .Values
  // is still a map there.
  items["Values"] = Value::NewMap();
  // Stored while still empty; the stored Value refers to the same map, which the loop over the
  // dependencies fills.
  items["Subcharts"] = subcharts;

  const Value& pvals = parent.AsMap()->items.at("Values");
  // The root takes the given table whole, a sub-chart the part under its name: with {db: {port:
  // 5432}} the chart db sees {port: 5432}.
  if (c.IsRoot()) {
    items["Values"] = pvals;
  } else if (pvals.kind() == value::Kind::kMap) {
    auto it = pvals.AsMap()->items.find(c.Name());
    if (it != pvals.AsMap()->items.end() && it->second.kind() == value::Kind::kMap) {
      items["Values"] = it->second;
    }
  }

  for (const auto& child : c.dependencies()) {
    // `next` must have its Values by now, because the child cuts its own out of them.
    subcharts.AsMap()->items[child->Name()] = CollectTemplates(*child, next, release, caps, out);
  }

  std::string id = c.ChartFullPath();
  bool library = IsLibraryChart(c);
  for (const auto& t : c.templates) {
    // A library chart registers only its partials, so it offers definitions and renders nothing
    // itself.
    if (library && !golang::PathBase(t.name).starts_with("_")) continue;
    // The chart's full path in the key keeps equal file names of different charts apart. The data
    // map is not copied: the templates of this chart all hold `next`.
    out[JoinPath(id, t.name)] = Renderable{t.data, next, JoinPath(id, "templates")};
  }
  return next;
}

// Helm's parse order: more slashes first, then descending byte order.
std::vector<std::string> ParseOrder(const std::map<std::string, Renderable>& tpls) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : tpls) keys.push_back(k);
  // Deeper paths come first, so a parent chart's definitions are parsed after those of its
  // sub-charts and, as in Go's templates, replace those of the same name.
  // "web/charts/db/templates/_h.tpl" with 4 slashes precedes "web/templates/b.yaml" with 2, which
  // precedes "web/templates/a.yaml".
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    auto ca = std::count(a.begin(), a.end(), '/');
    auto cb = std::count(b.begin(), b.end(), '/');
    if (ca != cb) return ca > cb;
    return a > b;
  });
  return keys;
}

}  // namespace

Value ReleaseObject(const RenderRelease& release) {
  Value m = Value::NewMap();
  auto& items = m.AsMap()->items;
  items["Name"] = Value(release.name);
  items["Namespace"] = Value(release.ns);
  items["IsUpgrade"] = Value(release.is_upgrade);
  items["IsInstall"] = Value(release.is_install);
  items["Revision"] = Value::Int(release.revision);
  items["Service"] = Value("Helm");
  return m;
}

Result<std::map<std::string, std::string>> Render(const Chart& chart, const RenderValues& values,
                                                  const EngineOptions& options) {
  Value top = Value::NewMap();
  // CollectTemplates requires a Values entry in the parent it is given; values that are not a map
  // are replaced with an empty one.
  top.AsMap()->items["Values"] =
      values.values.kind() == value::Kind::kMap ? values.values : Value::NewMap();
  std::map<std::string, Renderable> tpls;
  CollectTemplates(chart, top, ReleaseObject(values.release),
                   CapabilitiesObject(values.capabilities), tpls);

  tmpl::Template t = tmpl::New("gotpl");
  ZARN_TRY(t.Option(options.strict ? "missingkey=error" : "missingkey=zero"));
  tmpl::HelmFuncOptions fo;
  fo.strict = options.strict;
  fo.lint_mode = options.lint_mode;
  fo.enable_dns = options.enable_dns;
  fo.lookup = options.lookup;
  // Functions must be known before parsing, as Go's template parser rejects a call to an undefined
  // one.
  ZARN_TRY(t.Funcs(tmpl::HelmFuncs(fo)));

  std::vector<std::string> keys = ParseOrder(tpls);
  std::vector<std::pair<std::string, std::string_view>> texts;
  texts.reserve(keys.size());
  // The views point into strings held by `tpls`, so the map must not change while they are in use.
  for (const auto& name : keys) texts.emplace_back(name, tpls.at(name).text);
  if (auto failed = t.ParseAll(texts, options.parse_threads)) {
    // `texts` was filled from `keys` in step, so an index into one fits the other.
    return std::unexpected(tmpl::HelmParseError(keys[failed->index], failed->error));
  }

  std::map<std::string, std::string> rendered;
  for (const auto& name : keys) {
    // Partials were parsed for their definitions but give no output of their own.
    if (golang::PathBase(name).starts_with("_")) continue;
    const Renderable& r = tpls.at(name);
    Value tinfo = Value::NewMap();
    tinfo.AsMap()->items["Name"] = Value(name);
    tinfo.AsMap()->items["BasePath"] = Value(r.base_path);
    // Replaces the entry left by the chart's previous template; since the map is shared, this has
    // to happen right before each run.
    r.vals.AsMap()->items["Template"] = tinfo;
    std::string out;
    if (auto e = t.ExecuteTemplate(out, name, r.vals); !e) {
      return std::unexpected(tmpl::HelmExecError(name, e.error()));
    }
    rendered[name] = tmpl::StripNoValue(out);
  }
  if (options.keep_alive) {
    // Moved only now, when nothing below reads them. The template set and the texts then live at
    // least as long as the caller's list holds them, and moving a std::map leaves its strings
    // where they are.
    options.keep_alive->push_back(std::make_shared<tmpl::Template>(std::move(t)));
    options.keep_alive->push_back(
        std::make_shared<std::map<std::string, Renderable>>(std::move(tpls)));
  }
  return rendered;
}

}  // namespace zarn::helm
