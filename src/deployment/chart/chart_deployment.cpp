/*
 * Reads the YAML metadata block in a chart's description into a HelmChartDeployment, and derives
 * release names, upgrade relations and JSON from the result. NewChartDeployment checks the chart
 * version first, then takes the block and reads its fields through lookup helpers that treat a
 * value of the wrong kind as absent. Bad label names and versions are errors with status 400,
 * while bad orders and flags fall back to defaults or limits. The remaining functions only read
 * the finished struct and parse its version text again when they need numbers.
 */
#include "deployment/chart/chart_deployment.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "deployment/chart/deployment_key.h"
#include "platform/golang/strconv.h"
#include "platform/json/writer.h"
#include "platform/semver/constraints.h"
#include "platform/semver/version.h"
#include "platform/value/value.h"
#include "platform/yaml/decode.h"

namespace zarn::deployment {
namespace {

using value::Kind;
using value::Value;

// YAML mappings can arrive in two forms, one with keys of any kind and one with string keys; both
// must be accepted wherever a mapping is expected.
bool IsMapping(const Value& v) { return v.kind() == Kind::kAnyMap || v.kind() == Kind::kMap; }

// The value under `key` in a mapping, keys compared by their plain text form (so the key true and
// the key "true" are one key; of several such keys the last one written counts). nullptr when
// there is none or `map` is not a mapping.
const Value* Lookup(const Value* map, std::string_view key) {
  // Accepting nullptr lets lookups be chained without a check in between. The returned pointer
  // points into the mapping, so it is valid only as long as the mapping is.
  if (map == nullptr) return nullptr;
  if (map->kind() == Kind::kMap) {
    auto it = map->AsMap()->items.find(std::string(key));
    return it == map->AsMap()->items.end() ? nullptr : &it->second;
  }
  if (map->kind() != Kind::kAnyMap) return nullptr;
  const Value* found = nullptr;
  // The loop runs to the end without a break, because a later key with the same text must replace
  // an earlier match.
  for (const auto& [k, v] : map->AsAnyMap()->items) {
    if (k.kind() == Kind::kString ? k.AsString() == key : yaml::FormatScalar(k) == key) {
      found = &v;
    }
  }
  return found;
}

const Value* LookupMapping(const Value* map, std::string_view key) {
  const Value* v = Lookup(map, key);
  // A value of another kind counts as absent, so "deployOptions: fast" acts like a block without
  // deployOptions.
  return v != nullptr && IsMapping(*v) ? v : nullptr;
}

const Value* LookupSequence(const Value* map, std::string_view key) {
  const Value* v = Lookup(map, key);
  return v != nullptr && v->kind() == Kind::kList ? v : nullptr;
}

// The plain text form of a scalar: text as written, integers in decimal, booleans true/false,
// floats in Go's shortest %v form. A null, a sequence or a mapping where a scalar belongs counts
// as absent.
std::optional<std::string> ScalarText(const Value* v) {
  // Quoting in the YAML matters: an unquoted version 1.10 is a float and comes out as "1.1", while
  // the quoted "1.10" is returned as written. A three-part version such as 2.0.0 is no number and
  // stays text either way.
  if (v == nullptr) return std::nullopt;
  switch (v->kind()) {
    case Kind::kNil:
    case Kind::kList:
    case Kind::kMap:
    case Kind::kAnyMap:
    case Kind::kObject:
      return std::nullopt;
    case Kind::kString:
      return v->AsString();
    default:
      return yaml::FormatScalar(*v);
  }
}

std::optional<std::string> LookupText(const Value* map, std::string_view key) {
  return ScalarText(Lookup(map, key));
}

// An order number: Go integer syntax with base prefixes; unparsable text is 0, and numbers beyond
// 32 bits are clamped.
int32_t ParseOrder(const std::optional<std::string>& text) {
  if (!text) return 0;
  // Base 0 makes the prefix choose the base, so the text "0x10" gives 16 and "10" gives 10.
  auto n = golang::ParseInt(*text, 0, 32);
  if (n) return static_cast<int32_t>(*n);
  // strconv reports overflow with this text; anything else is a syntax error.
  if (!n.error().Text().ends_with(": value out of range")) return 0;
  // Overflow keeps the sign of the text: "3000000000" becomes 2147483647 and "-3000000000" becomes
  // -2147483648, so an extreme order still sorts at the intended end.
  return !text->empty() && (*text)[0] == '-' ? std::numeric_limits<int32_t>::min()
                                             : std::numeric_limits<int32_t>::max();
}

// A flag: true only for Go's true spellings of strconv.ParseBool.
bool ParseFlag(const std::optional<std::string>& text) {
  if (!text) return false;
  auto value = golang::ParseBool(*text);
  return value && *value;
}

// Needs chart_name and chart_version already set in d; for chart web in version 1.2.0 the internal
// detail is "web/1.2.0".
Error BadRequest(Error err, const HelmChartDeployment& d) {
  return WithStatusBadRequest(
      WithInternalf(std::move(err), "{}/{}", d.chart_name, d.chart_version));
}

Error BadLabelVersion(std::string message, const HelmChartDeployment& d, std::string_view label,
                      std::string_view version) {
  return WithStatusBadRequest(WithInternalf(New(std::move(message)),
                                            "chart: {}/{}; label: {}; version: {}", d.chart_name,
                                            d.chart_version, label, version));
}

// Selects the YAML key, the version parser and the error texts in ReadLabels, which otherwise
// treats both lists alike.
enum class LabelKind { kRequires, kProvides };

// Returns the labels in the order written, or the error of the first bad item, in which case the
// labels read so far are dropped. A missing list gives an empty vector.
Result<std::vector<HelmDeploymentLabel>> ReadLabels(const Value* block, LabelKind kind,
                                                    const HelmChartDeployment& d) {
  std::vector<HelmDeploymentLabel> labels;
  const bool is_requires = kind == LabelKind::kRequires;
  const Value* items = LookupSequence(block, is_requires ? "requires" : "provides");
  if (items == nullptr) return labels;
  for (const Value& item : items->AsList()->items) {
    // List items that are not mappings, such as a bare string, are skipped without an error; only
    // a mapping without a name is refused.
    if (!IsMapping(item)) continue;
    HelmDeploymentLabel label;
    // A null, list or mapping as name also counts as missing here, whereas an empty string is
    // accepted.
    std::optional<std::string> name = LookupText(&item, "name");
    if (!name) {
      return std::unexpected(
          BadRequest(New(is_requires ? "invalid chart-requires: \"name\" is missing"
                                     : "invalid chart-provides: \"name\" is missing"),
                     d));
    }
    label.name = std::move(*name);
    if (auto v = LookupText(&item, "value")) label.value = std::move(*v);
    // Without a version the field stays empty and is not checked; the default versions from the
    // header are not filled in here.
    if (auto version = LookupText(&item, "version")) {
      // A requirement holds a constraint such as ">=1.2", a provision a single version such as
      // "2.0.0", hence the two parsers. The parsed result is discarded and only the text is kept,
      // so users of the label have to parse it again.
      bool ok = is_requires ? semver::NewConstraint(*version).has_value()
                            : semver::NewVersion(*version).has_value();
      if (!ok) {
        return std::unexpected(
            BadLabelVersion(is_requires ? "invalid chart-requires: invalid version-constraint"
                                        : "invalid chart-provides: invalid version",
                            d, label.name, *version));
      }
      label.version = std::move(*version);
    }
    labels.push_back(std::move(label));
  }
  return labels;
}

// Follows the same rules as ReadLabels for skipped items and missing names, but reads no version.
Result<std::vector<HelmDeploymentControlLabel>> ReadControlLabels(const Value* block,
                                                                  const HelmChartDeployment& d) {
  std::vector<HelmDeploymentControlLabel> labels;
  const Value* items = LookupSequence(block, "deploymentControl");
  if (items == nullptr) return labels;
  for (const Value& item : items->AsList()->items) {
    if (!IsMapping(item)) continue;
    std::optional<std::string> name = LookupText(&item, "name");
    if (!name) {
      return std::unexpected(BadRequest(New("invalid deployment-control: \"name\" is missing"), d));
    }
    HelmDeploymentControlLabel label;
    label.name = std::move(*name);
    if (auto v = LookupText(&item, "value")) label.value = std::move(*v);
    labels.push_back(std::move(label));
  }
  return labels;
}

// The metadata block of a description, or nil when there is none.
Value MetadataBlock(std::string_view description) {
  // A description that does not parse as YAML is ordinary prose and gives nil rather than an
  // error.
  auto doc = yaml::UnmarshalV2(description);
  if (!doc) return Value();
  const Value* block = LookupMapping(&*doc, kDeploymentMetadataKey);
  // The block is copied because it points into doc, which is destroyed on return.
  return block != nullptr ? *block : Value();
}

// Trailing slashes are removed first, so "library/web/" gives "web" and not an empty text. A name
// made only of slashes gives an empty string.
std::string LastPathElement(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

}  // namespace

// GetReleaseName and IsChartUpgrade both go through this function, which keeps the "-v" suffix of
// a release in step with its release line: 0.9.0 and 1.2.0 both give 1.
uint64_t chartVersionMajor(const semver::Version& version) {
  return version.Major() == 0 ? 1 : version.Major();
}

Result<HelmChartDeployment> NewChartDeployment(const ChartMetadataFields& metadata,
                                               std::string_view chart_repo_url) {
  HelmChartDeployment d;
  // Name and version are stored before anything can fail, because the error helpers read them from
  // d.
  d.chart_name = std::string(metadata.name);
  d.chart_version = std::string(metadata.version);
  auto version = semver::NewVersion(d.chart_version);
  if (!version) {
    return std::unexpected(BadRequest(Wrap(version.error(), "invalid chart-version"), d));
  }
  d.chart_version_display = d.chart_version;
  if (!version->Metadata().empty()) {
    std::string suffix = "+" + version->Metadata();
    // The parser's build metadata is cut only if the raw text really ends with it: "1.2.0+build5"
    // is shown as "1.2.0", while chart_version keeps the full text.
    if (d.chart_version_display.ends_with(suffix)) {
      d.chart_version_display.resize(d.chart_version_display.size() - suffix.size());
    }
  }
  d.chart_repo_url = std::string(chart_repo_url);

  Value block_value = MetadataBlock(metadata.description);
  // Returning here leaves name_type empty, unlike a block that merely lacks nameType, which gets
  // NAME_MAJOR below.
  if (block_value.IsNil()) return d;
  const Value* block = &block_value;

  if (auto v = LookupText(block, "apiVersion")) d.api_version = std::move(*v);
  // Requirements are read before provisions and control labels, so if several lists are bad, the
  // error of the requirements is the one reported.
  ZARN_ASSIGN_OR_RETURN(d.requires_labels, ReadLabels(block, LabelKind::kRequires, d));
  ZARN_ASSIGN_OR_RETURN(d.provides_labels, ReadLabels(block, LabelKind::kProvides, d));
  if (auto v = LookupText(block, "namespace")) d.namespace_name = std::move(*v);
  // The comparison is exact and an absent value is unequal, so "name" in lower case gives
  // NAME_MAJOR just as a missing key does.
  d.name_type = LookupText(block, "nameType") == kNameTypeName ? std::string(kNameTypeName)
                                                               : std::string(kNameTypeNameMajor);
  // Presence decides, not content: an empty displayName still wins over display-name.
  if (auto v = LookupText(block, "displayName")) {
    d.display_name = std::move(*v);
  } else if (auto alt = LookupText(block, "display-name")) {
    d.display_name = std::move(*alt);
  }
  if (const Value* options = LookupMapping(block, "deployOptions")) {
    // Missing or unreadable options give 0 and false, the same values the struct starts with, so
    // they cannot make the chart fail.
    d.deploy_options.order = ParseOrder(LookupText(options, "order"));
    d.deploy_options.downgrade_order = ParseOrder(LookupText(options, "downgradeOrder"));
    d.deploy_options.wait = ParseFlag(LookupText(options, "wait"));
    d.deploy_options.skip_dry_run = ParseFlag(LookupText(options, "skipDryRun"));
  }
  ZARN_ASSIGN_OR_RETURN(d.deployment_control, ReadControlLabels(block, d));
  return d;
}

// For chart "library/web.shop" in version 0.3.1 the path is cut to "web.shop", then to "web"; the
// result is "web" for NAME and "web-v1" otherwise.
std::string GetReleaseName(const HelmChartDeployment& d) {
  std::string name = LastPathElement(d.chart_name);
  // This must come before the cut at the first dot, which would turn "." into an empty name.
  if (name.empty() || name == ".") name = "chart";
  if (size_t dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  if (d.name_type == kNameTypeName) return name;
  auto version = semver::NewVersion(d.chart_version);
  // NewChartDeployment refuses such versions, so this applies to structs filled in another way.
  if (!version) return name + "-vINVALID";
  return name + "-v" + std::to_string(chartVersionMajor(*version));
}

std::string GetReleaseNamespace(const HelmChartDeployment& d) {
  return d.namespace_name.empty() ? d.chart_name : d.namespace_name;
}

UpgradeType IsChartUpgrade(const HelmChartDeployment& existing,
                           const HelmChartDeployment& new_chart) {
  if (existing.chart_name != new_chart.chart_name) return "";
  // Equal texts are settled before parsing, so two identical versions count as the same even when
  // they do not parse.
  if (existing.chart_version == new_chart.chart_version)
    return std::string(kUpgradeTypeSameVersion);
  auto existing_version = semver::NewVersion(existing.chart_version);
  auto new_version = semver::NewVersion(new_chart.chart_version);
  if (!existing_version || !new_version) return "";
  // One side with NAME is enough to join all majors. From 1.4.0 to 2.0.0 is an upgrade then, but
  // with NAME_MAJOR on both sides majors 1 and 2 differ and the result is empty. From 0.9.0 to
  // 1.0.0 is an upgrade under either scheme.
  bool one_line = existing.name_type == kNameTypeName || new_chart.name_type == kNameTypeName ||
                  chartVersionMajor(*existing_version) == chartVersionMajor(*new_version);
  if (!one_line) return "";
  int c = existing_version->Compare(*new_version);
  if (c < 0) return std::string(kUpgradeTypeUpgrade);
  if (c > 0) return std::string(kUpgradeTypeDowngrade);
  // Reached when the texts differ but Compare ranks both versions equal.
  return std::string(kUpgradeTypeSameVersion);
}

// Empty value and version are left out, so a reader of the JSON cannot tell an empty text from an
// absent one.
void WriteJSON(json::Writer& w, const HelmDeploymentLabel& l) {
  w.BeginObject();
  w.Key("name");
  w.String(l.name);
  if (!l.value.empty()) {
    w.Key("value");
    w.String(l.value);
  }
  if (!l.version.empty()) {
    w.Key("version");
    w.String(l.version);
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const HelmDeploymentControlLabel& l) {
  w.BeginObject();
  w.Key("name");
  w.String(l.name);
  if (!l.value.empty()) {
    w.Key("value");
    w.String(l.value);
  }
  w.EndObject();
}

// Only values that differ from the defaults are written; untouched options give an empty object.
void WriteJSON(json::Writer& w, const HelmChartDeployOptions& o) {
  w.BeginObject();
  if (o.order != 0) {
    w.Key("order");
    w.Int(o.order);
  }
  if (o.downgrade_order != 0) {
    w.Key("downgradeOrder");
    w.Int(o.downgrade_order);
  }
  if (o.wait) {
    w.Key("wait");
    w.Bool(true);
  }
  if (o.skip_dry_run) {
    w.Key("skipDryRun");
    w.Bool(true);
  }
  w.EndObject();
}

// This signature is also the one json_encode::Encode calls for types it has no built-in form for,
// so a deployment can be passed directly to EncodeJSONResponse.
void WriteJSON(json::Writer& w, const HelmChartDeployment& d) {
  auto text = [&w](std::string_view key, const std::string& s) {
    w.Key(key);
    w.String(s);
  };
  auto optional_text = [&text](std::string_view key, const std::string& s) {
    if (!s.empty()) text(key, s);
  };
  w.BeginObject();
  text("apiVersion", d.api_version);
  text("chartName", d.chart_name);
  text("chartVersion", d.chart_version);
  text("chartVersionDisplay", d.chart_version_display);
  text("chartRepoUrl", d.chart_repo_url);
  // Both arrays are written even when empty, so clients can iterate over them without a check;
  // deploymentControl further down is left out when empty.
  w.Key("requires");
  w.BeginArray();
  for (const auto& l : d.requires_labels) WriteJSON(w, l);
  w.EndArray();
  w.Key("provides");
  w.BeginArray();
  for (const auto& l : d.provides_labels) WriteJSON(w, l);
  w.EndArray();
  optional_text("namespace", d.namespace_name);
  optional_text("nameType", d.name_type);
  optional_text("displayName", d.display_name);
  w.Key("deployOptions");
  WriteJSON(w, d.deploy_options);
  if (!d.deployment_control.empty()) {
    w.Key("deploymentControl");
    w.BeginArray();
    for (const auto& l : d.deployment_control) WriteJSON(w, l);
    w.EndArray();
  }
  w.EndObject();
}

std::string ToJSON(const HelmChartDeployment& d) {
  json::Writer w;
  WriteJSON(w, d);
  return w.Take();
}

}  // namespace zarn::deployment
