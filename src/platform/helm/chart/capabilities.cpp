/*
 * Holds the default cluster capabilities, applies overrides to them, and wraps them as the value
 * templates read. A Capabilities struct is plain data; CapabilitiesObject copies it into an object
 * whose fields are again template values with methods of their own. Each wrapper imitates how Go
 * shows the matching type, in three forms that must stay in step: field access, printed text and
 * JSON. The wrappers do not change after construction, so overrides have to be applied before
 * wrapping.
 */
#include "platform/helm/chart/capabilities.h"

#include <memory>
#include <optional>

#include "platform/json/marshal.h"
#include "platform/semver/version.h"
#include "platform/tmpl/func.h"

namespace zarn::helm {
namespace {

using value::Value;

// The element type is named so that templates see a typed list of strings, not a list of arbitrary
// values.
Value StringList(const std::vector<std::string>& xs) {
  std::vector<Value> items(xs.begin(), xs.end());
  return Value::NewList(std::move(items), "string");
}

// Gives the inside of a Go slice as fmt prints it: the elements with one space between them and
// none at the ends.
std::string JoinSpace(const std::vector<std::string>& xs) {
  std::string out;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ' ';
    out += xs[i];
  }
  return out;
}

// The keys are capitalised like the Go field names, while the build info below uses lower-case
// names with underscores. Templates that print the JSON depend on both spellings.
Value KubeVersionJSON(const KubeVersion& kv) {
  Value m = Value::NewMap();
  auto& items = m.AsMap()->items;
  items["Version"] = Value(kv.version);
  items["Major"] = Value(kv.major);
  items["Minor"] = Value(kv.minor);
  return m;
}

// BuildInfo's fields are all omitempty.
Value BuildInfoJSON(const HelmBuildInfo& b) {
  Value m = Value::NewMap();
  auto& items = m.AsMap()->items;
  if (!b.version.empty()) items["version"] = Value(b.version);
  if (!b.git_commit.empty()) items["git_commit"] = Value(b.git_commit);
  if (!b.git_tree_state.empty()) items["git_tree_state"] = Value(b.git_tree_state);
  if (!b.go_version.empty()) items["go_version"] = Value(b.go_version);
  return m;
}

// Go's plain struct format, values only: {v1.31.0 1 31}.
std::string KubeVersionStruct(const KubeVersion& kv) {
  return "{" + kv.version + " " + kv.major + " " + kv.minor + "}";
}

std::string BuildInfoStruct(const HelmBuildInfo& b) {
  return "{" + b.version + " " + b.git_commit + " " + b.git_tree_state + " " + b.go_version + "}";
}

// The cluster version as templates see it. It prints in two ways, v1.31.0 when an action outputs
// it and {v1.31.0 1 31} when it is passed to a function, so Format and FormatInAction must not be
// merged.
class KubeVersionObject : public tmpl::TypedObject, public json::Marshaler {
 public:
  explicit KubeVersionObject(KubeVersion kv) : kv_(std::move(kv)) {}
  std::string TypeName() const override { return "chartutil.KubeVersion"; }
  bool Field(const std::string& name, Value* out) const override {
    if (name == "Version")
      *out = Value(kv_.version);
    else if (name == "Major")
      *out = Value(kv_.major);
    else if (name == "Minor")
      *out = Value(kv_.minor);
    else
      return false;
    return true;
  }
  // String has a pointer receiver: an action reaches the field through the pointer to
  // Capabilities and prints the version, a function argument is a copy and prints as a struct.
  std::string Format() const override { return KubeVersionStruct(kv_); }
  std::string FormatInAction() const override { return kv_.version; }
  // Decides which methods exist: a name without a signature is not a method of this type. Neither
  // of the two accepted names takes parameters.
  std::optional<tmpl::Signature> MethodSignature(std::string_view name) const override {
    if (name != "String" && name != "GitVersion") return std::nullopt;
    tmpl::Signature sig;
    sig.result = tmpl::GoType::String();
    return sig;
  }
  // The name and arguments can be ignored because both methods declared above return the same
  // version string. A further method would need a branch here.
  Result<Value> CallMethod(const std::string&, const std::vector<Value>&) override {
    return Value(kv_.version);
  }
  Result<std::string> MarshalJSON(bool escape_html) const override {
    return json::Marshal(KubeVersionJSON(kv_), escape_html);
  }

 private:
  KubeVersion kv_;
};

// The type chartutil.VersionSet, a named []string: to templates the list is a slice of strings
// (range, len, index, printing) with the method Has on top.
class VersionSetType : public tmpl::TypedObject {
 public:
  std::string TypeName() const override { return "chartutil.VersionSet"; }
  // There are no fields; the list's elements are reached through the list value itself, and this
  // type adds just the method.
  bool Field(const std::string&, Value*) const override { return false; }
  std::string Format() const override { return TypeName(); }
  std::optional<tmpl::Signature> MethodSignature(std::string_view name) const override {
    if (name != "Has") return std::nullopt;
    tmpl::Signature sig;
    sig.params = {tmpl::GoType::String()};
    sig.result = tmpl::GoType::Bool();
    return sig;
  }
  // The type object stores no versions, so the list to search arrives as the receiver. The
  // argument is read on the strength of the signature, which declares one string. The comparison
  // is exact and case-sensitive, as in Capabilities::HasAPIVersion.
  Result<Value> CallMethodOn(const Value& receiver, const std::string&,
                             const std::vector<Value>& args) override {
    const std::string& want = args.at(0).AsString();
    for (const Value& v : receiver.AsList()->items) {
      if (v.AsString() == want) return Value(true);
    }
    return Value(false);
  }
};

Value VersionSet(const std::vector<std::string>& vs) {
  // One instance serves every list, which works because the type has no state. Being a
  // function-local static, it is created once on first use, even with several threads.
  static const std::shared_ptr<value::Object> type = std::make_shared<VersionSetType>();
  Value list = StringList(vs);
  list.AsList()->methods = type;
  return list;
}

// Helm's build information for templates. It has one printed form and no methods, so it builds on
// the plain value object instead of the typed one.
class BuildInfoObject : public value::Object, public json::Marshaler {
 public:
  explicit BuildInfoObject(HelmBuildInfo b) : b_(std::move(b)) {}
  std::string TypeName() const override { return "version.BuildInfo"; }
  bool Field(const std::string& name, Value* out) const override {
    if (name == "Version")
      *out = Value(b_.version);
    else if (name == "GitCommit")
      *out = Value(b_.git_commit);
    else if (name == "GitTreeState")
      *out = Value(b_.git_tree_state);
    else if (name == "GoVersion")
      *out = Value(b_.go_version);
    else
      return false;
    return true;
  }
  std::string Format() const override { return BuildInfoStruct(b_); }
  Result<std::string> MarshalJSON(bool escape_html) const override {
    return json::Marshal(BuildInfoJSON(b_), escape_html);
  }

 private:
  HelmBuildInfo b_;
};

// The value templates get for the capabilities as a whole. The nested values are built once in the
// constructor, so repeated field reads hand out the same objects; the copy in caps_ serves
// printing and JSON.
class CapabilitiesObj : public value::Object, public json::Marshaler {
 public:
  explicit CapabilitiesObj(const Capabilities& caps)
      : caps_(caps),
        kube_(std::make_shared<KubeVersionObject>(caps.kube_version)),
        apis_(VersionSet(caps.api_versions)),
        helm_(std::make_shared<BuildInfoObject>(caps.helm_version)) {}
  std::string TypeName() const override { return "*chartutil.Capabilities"; }
  // An unknown name returns false and leaves out untouched.
  bool Field(const std::string& name, Value* out) const override {
    if (name == "KubeVersion")
      *out = Value(std::shared_ptr<value::Object>(kube_));
    else if (name == "APIVersions")
      *out = apis_;
    else if (name == "HelmVersion")
      *out = Value(std::shared_ptr<value::Object>(helm_));
    else
      return false;
    return true;
  }
  // fmt prints nested structs field by field; KubeVersion's String needs a pointer, which a
  // nested field does not offer.
  std::string Format() const override {
    // The leading & is how Go prints a pointer to a struct. With two API versions the text starts
    // &{{v1.31.0 1 31} [v1 apps/v1] and ends with the build info in braces.
    return "&{" + KubeVersionStruct(caps_.kube_version) + " [" + JoinSpace(caps_.api_versions) +
           "] " + BuildInfoStruct(caps_.helm_version) + "}";
  }
  Result<std::string> MarshalJSON(bool escape_html) const override {
    Value m = Value::NewMap();
    auto& items = m.AsMap()->items;
    items["KubeVersion"] = KubeVersionJSON(caps_.kube_version);
    // Built as a plain list, without the methods attached to apis_, since JSON needs just the
    // strings.
    items["APIVersions"] = StringList(caps_.api_versions);
    items["HelmVersion"] = BuildInfoJSON(caps_.helm_version);
    return json::Marshal(m, escape_html);
  }

 private:
  Capabilities caps_;
  std::shared_ptr<KubeVersionObject> kube_;
  Value apis_;
  std::shared_ptr<BuildInfoObject> helm_;
};

}  // namespace

// Matches whole strings. A query for apps/v1 finds that entry and not apps/v1beta1, and a
// group/version/Kind query succeeds only if that full text is in the list.
bool Capabilities::HasAPIVersion(std::string_view api_version) const {
  for (const auto& v : api_versions) {
    if (v == api_version) return true;
  }
  return false;
}

// The reference is to a static list that lives as long as the program. Callers that want to add
// versions work on a copy, as DefaultCapabilities does by assigning it.
const std::vector<std::string>& DefaultAPIVersions() {
  // The scheme registers meta's "v1" first, then every built-in group version in the client
  // library's (v0.31.0) registration order (core "v1" again, which the scheme keeps once), then
  // the apiextensions versions Helm adds. Nothing sets version priorities, so this order is
  // what the scheme reports.
  static const std::vector<std::string> versions = {
      "v1",
      "admissionregistration.k8s.io/v1",
      "admissionregistration.k8s.io/v1alpha1",
      "admissionregistration.k8s.io/v1beta1",
      "internal.apiserver.k8s.io/v1alpha1",
      "apps/v1",
      "apps/v1beta1",
      "apps/v1beta2",
      "authentication.k8s.io/v1",
      "authentication.k8s.io/v1alpha1",
      "authentication.k8s.io/v1beta1",
      "authorization.k8s.io/v1",
      "authorization.k8s.io/v1beta1",
      "autoscaling/v1",
      "autoscaling/v2",
      "autoscaling/v2beta1",
      "autoscaling/v2beta2",
      "batch/v1",
      "batch/v1beta1",
      "certificates.k8s.io/v1",
      "certificates.k8s.io/v1beta1",
      "certificates.k8s.io/v1alpha1",
      "coordination.k8s.io/v1alpha1",
      "coordination.k8s.io/v1beta1",
      "coordination.k8s.io/v1",
      "discovery.k8s.io/v1",
      "discovery.k8s.io/v1beta1",
      "events.k8s.io/v1",
      "events.k8s.io/v1beta1",
      "extensions/v1beta1",
      "flowcontrol.apiserver.k8s.io/v1",
      "flowcontrol.apiserver.k8s.io/v1beta1",
      "flowcontrol.apiserver.k8s.io/v1beta2",
      "flowcontrol.apiserver.k8s.io/v1beta3",
      "networking.k8s.io/v1",
      "networking.k8s.io/v1alpha1",
      "networking.k8s.io/v1beta1",
      "node.k8s.io/v1",
      "node.k8s.io/v1alpha1",
      "node.k8s.io/v1beta1",
      "policy/v1",
      "policy/v1beta1",
      "rbac.authorization.k8s.io/v1",
      "rbac.authorization.k8s.io/v1beta1",
      "rbac.authorization.k8s.io/v1alpha1",
      "resource.k8s.io/v1alpha3",
      "scheduling.k8s.io/v1alpha1",
      "scheduling.k8s.io/v1beta1",
      "scheduling.k8s.io/v1",
      "storage.k8s.io/v1beta1",
      "storage.k8s.io/v1",
      "storage.k8s.io/v1alpha1",
      "storagemigration.k8s.io/v1alpha1",
      "apiextensions.k8s.io/v1beta1",
      "apiextensions.k8s.io/v1",
  };
  return versions;
}

HelmBuildInfo DefaultHelmVersion() {
  // The release build of the v3.16.1 tag: its commit, a clean tree, the Go of its release job.
  return HelmBuildInfo{"v3.16.1", "5a5449dc42be07001fd5771d56429132984ab3ab", "clean", "go1.22.7"};
}

// A fixed set that needs no cluster. The three version fields are written out separately, so a
// change of the default version must touch the full text and the minor number together.
Capabilities DefaultCapabilities() {
  Capabilities caps;
  caps.kube_version = KubeVersion{"v1.31.0", "1", "31"};
  caps.api_versions = DefaultAPIVersions();
  caps.helm_version = DefaultHelmVersion();
  return caps;
}

// Major and minor come from the parsed version, not from cutting up the text, so the three fields
// agree: 1.29.3 gives v1.29.3, 1 and 29. The v is put back because the default is written with it
// as well.
Result<KubeVersion> ParseKubeVersion(std::string_view text) {
  auto v = semver::NewVersion(text);
  if (!v) return std::unexpected(v.error());
  return KubeVersion{"v" + v->String(), std::to_string(v->Major()), std::to_string(v->Minor())};
}

// Takes caps by value, so the caller's own set is not changed. An empty kube_version keeps the
// present one; a bad one fails before any API version is added.
Result<Capabilities> WithOverrides(Capabilities caps, std::string_view kube_version,
                                   const std::vector<std::string>& api_versions) {
  if (!kube_version.empty()) {
    auto kv = ParseKubeVersion(kube_version);
    if (!kv) {
      return std::unexpected(PlainError("invalid kube version '" + std::string(kube_version) +
                                        "': " + kv.error().Text()));
    }
    caps.kube_version = std::move(*kv);
  }
  // API versions are added to the existing ones, never replacing them, and duplicates stay: [v1]
  // with [v1, example/v1] becomes [v1, v1, example/v1]. Lookups give the same answer either way,
  // but a template that ranges over the list or takes its length sees both.
  caps.api_versions.insert(caps.api_versions.end(), api_versions.begin(), api_versions.end());
  return caps;
}

// The object copies caps, so the result stays valid and unchanged whatever the caller does with
// its struct afterwards.
Value CapabilitiesObject(const Capabilities& caps) {
  return Value(std::shared_ptr<value::Object>(std::make_shared<CapabilitiesObj>(caps)));
}

}  // namespace zarn::helm
