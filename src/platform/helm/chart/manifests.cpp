/*
 * Turns rendered template texts into ordered Kubernetes documents and the text printed for them.
 * SortManifests splits each file with SplitManifests, reads the head of each document with
 * ReadHead, separates hooks from plain manifests by annotation, and sorts both lists by kind.
 * TemplateOutput runs that on a render, joins CRDs, manifests and hooks into one text, and can
 * then split this text again to pick documents by path. That second split depends on the separator
 * and source line that AppendDoc writes.
 */
#include "platform/helm/chart/manifests.h"

#include <algorithm>
#include <unordered_map>

#include "platform/golang/path.h"
#include "platform/golang/strconv.h"
#include "platform/golang/strings.h"
#include "platform/helm/chart/helm_text.h"
#include "platform/json/unmarshal.h"
#include "platform/tmpl/funcs/go_regexp.h"
#include "platform/yaml/yaml.h"

namespace zarn::helm {
namespace {

using value::Kind;
using value::Value;

constexpr std::string_view kNotesSuffix = "NOTES.txt";

// Without a multi-line flag '^' is the start of the text alone, so a separator counts there or
// right after a line break. The white space around it belongs to the match and is lost in the
// split. The expression is compiled once, on first use.
const tmpl::funcs::GoRegexp& Separator() {
  static const auto re = *tmpl::funcs::GoRegexp::Compile("(?:^|\\s*\n)---\\s*");
  return *re;
}

std::string TrimSpace(std::string_view s) { return std::string(golang::TrimSpace(s)); }

// A string field of the head. sigs.k8s.io/yaml turns scalars aimed at a string field into
// their text (5 -> "5"); null leaves the field empty; lists and maps are type errors.
Result<std::string> StringOf(const Value& v, std::string_view field) {
  if (v.IsNil()) return std::string();
  if (v.kind() == Kind::kString) return v.AsString();
  if (auto text = yaml::CoerceToJSONString(v)) return *text;
  return std::unexpected(internal::YAMLFieldTypeError(v, field, "string"));
}

// An absent key leaves *out as it was, while a null value sets it to the empty string.
Result<void> StringField(const value::MapData& m, const std::string& key, std::string_view field,
                         std::string* out) {
  auto it = m.items.find(key);
  if (it == m.items.end()) return {};
  ZARN_ASSIGN_OR_RETURN(*out, StringOf(it->second, field));
  return {};
}

// sigs.k8s.io/yaml Unmarshal into SimpleHead.
Result<SimpleHead> ReadHead(std::string_view doc) {
  // The lambda joins both conversion steps so that a failure in either gets the same prefix below.
  auto json = [&]() -> Result<Value> {
    ZARN_ASSIGN_OR_RETURN(Value v2, yaml::UnmarshalV2(doc));
    return yaml::ToJSONCompatible(v2);
  }();
  if (!json) return std::unexpected(PlainWrap(json.error(), "error converting YAML to JSON"));
  Value v = std::move(*json);
  SimpleHead head;
  // A document that reads as null gives an empty head and no error. SortManifests then keeps it as
  // a manifest with kind "", which sorts behind the listed kinds and before the other unlisted
  // ones.
  if (v.IsNil()) return head;
  if (v.kind() != Kind::kMap) {
    return std::unexpected(internal::YAMLFieldTypeError(v, "", "releaseutil.SimpleHead"));
  }
  const auto& top = *v.AsMap();
  ZARN_TRY(StringField(top, "apiVersion", "SimpleHead.apiVersion", &head.version));
  ZARN_TRY(StringField(top, "kind", "SimpleHead.kind", &head.kind));
  auto md = top.items.find("metadata");
  if (md == top.items.end() || md->second.IsNil()) return head;
  if (md->second.kind() != Kind::kMap) {
    return std::unexpected(
        internal::YAMLFieldTypeError(md->second, "SimpleHead.metadata",
                                     "struct { Name string "
                                     "\"json:\\\"name\\\"\"; Annotations map[string]string "
                                     "\"json:\\\"annotations\\\"\" }"));
  }
  const auto& meta = *md->second.AsMap();
  ZARN_TRY(StringField(meta, "name", "SimpleHead.metadata.name", &head.name));
  auto an = meta.items.find("annotations");
  if (an == meta.items.end() || an->second.IsNil()) return head;
  if (an->second.kind() != Kind::kMap) {
    return std::unexpected(internal::YAMLFieldTypeError(
        an->second, "SimpleHead.metadata.annotations", "map[string]string"));
  }
  // A null annotation is stored as empty text. Its key still exists, so a lookup such as the one
  // for the hook annotation finds it.
  for (const auto& [k, val] : an->second.AsMap()->items) {
    ZARN_ASSIGN_OR_RETURN(head.annotations[k], StringOf(val, "SimpleHead.metadata.annotations"));
  }
  return head;
}

// Splits a comma-separated annotation and normalises its parts: "Pre-Install , test" gives
// "pre-install" and "test". Lower case is needed because the keys of Events() are lower case.
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  for (const auto& part : golang::SplitN(s, ",", -1)) {
    out.push_back(golang::StringsToLower(TrimSpace(part)));
  }
  return out;
}

// Maps an accepted hook name to its event. "test-success" is folded into "test", so IsTestHook has
// a single name to look for.
const std::unordered_map<std::string, std::string>& Events() {
  static const std::unordered_map<std::string, std::string> events = {
      {"pre-install", "pre-install"},
      {"post-install", "post-install"},
      {"pre-delete", "pre-delete"},
      {"post-delete", "post-delete"},
      {"pre-upgrade", "pre-upgrade"},
      {"post-upgrade", "post-upgrade"},
      {"pre-rollback", "pre-rollback"},
      {"post-rollback", "post-rollback"},
      {"test", "test"},
      {"test-success", "test"},
  };
  return events;
}

// Sorts by the position of the kind in ordering. Listed kinds come first, unlisted ones follow by
// name: with InstallOrder, Widget, Gadget and Namespace become Namespace, Gadget, Widget. The sort
// is stable, so entries of one kind keep the order in which they were collected.
template <class T, class KindOf>
void SortByKind(std::vector<T>& xs, const std::vector<std::string>& ordering, KindOf kind_of) {
  std::unordered_map<std::string, size_t> rank;
  // emplace keeps the first position if a kind is listed twice.
  for (size_t i = 0; i < ordering.size(); ++i) rank.emplace(ordering[i], i);
  std::stable_sort(xs.begin(), xs.end(), [&](const T& a, const T& b) {
    const std::string& ka = kind_of(a);
    const std::string& kb = kind_of(b);
    auto ia = rank.find(ka);
    auto ib = rank.find(kb);
    if (ia == rank.end() && ib == rank.end()) return ka < kb;
    if (ia == rank.end()) return false;
    if (ib == rank.end()) return true;
    return ia->second < ib->second;
  });
}

// TemplateOutput finds its documents again through this layout: Separator() splits at the "---"
// and source_re reads the "# Source: " line. A change to one has to be made in the others.
void AppendDoc(std::string& out, std::string_view source, std::string_view doc) {
  out += "---\n# Source: ";
  out += source;
  out += '\n';
  out += doc;
  out += '\n';
}

}  // namespace

std::vector<std::string> SplitManifests(std::string_view file) {
  std::vector<std::string> out;
  for (const auto& d : Separator().Split(TrimSpace(file), -1)) {
    // A text that starts with a separator yields an empty first part: "---\na: 1\n---\nb: 2"
    // splits into "", "a: 1" and "b: 2", and two documents remain.
    if (d.empty()) continue;
    out.push_back(TrimSpace(d));
  }
  return out;
}

// The index in this list is the rank used by SortByKind, so moving an entry changes the order of
// the output. Namespaces and accounts stand before the workloads that need them. Kinds not named
// here, such as custom resources, come after APIService.
const std::vector<std::string>& InstallOrder() {
  static const std::vector<std::string> order = {"PriorityClass",
                                                 "Namespace",
                                                 "NetworkPolicy",
                                                 "ResourceQuota",
                                                 "LimitRange",
                                                 "PodSecurityPolicy",
                                                 "PodDisruptionBudget",
                                                 "ServiceAccount",
                                                 "Secret",
                                                 "SecretList",
                                                 "ConfigMap",
                                                 "StorageClass",
                                                 "PersistentVolume",
                                                 "PersistentVolumeClaim",
                                                 "CustomResourceDefinition",
                                                 "ClusterRole",
                                                 "ClusterRoleList",
                                                 "ClusterRoleBinding",
                                                 "ClusterRoleBindingList",
                                                 "Role",
                                                 "RoleList",
                                                 "RoleBinding",
                                                 "RoleBindingList",
                                                 "Service",
                                                 "DaemonSet",
                                                 "Pod",
                                                 "ReplicationController",
                                                 "ReplicaSet",
                                                 "Deployment",
                                                 "HorizontalPodAutoscaler",
                                                 "StatefulSet",
                                                 "Job",
                                                 "CronJob",
                                                 "IngressClass",
                                                 "Ingress",
                                                 "APIService"};
  return order;
}

// This is the install order reversed except for Service, which stands ahead of the workloads
// instead of behind them, so the list can't be derived by reversing the other. Unlisted kinds sort
// last here too.
const std::vector<std::string>& UninstallOrder() {
  static const std::vector<std::string> order = {"APIService",
                                                 "Ingress",
                                                 "IngressClass",
                                                 "Service",
                                                 "CronJob",
                                                 "Job",
                                                 "StatefulSet",
                                                 "HorizontalPodAutoscaler",
                                                 "Deployment",
                                                 "ReplicaSet",
                                                 "ReplicationController",
                                                 "Pod",
                                                 "DaemonSet",
                                                 "RoleBindingList",
                                                 "RoleBinding",
                                                 "RoleList",
                                                 "Role",
                                                 "ClusterRoleBindingList",
                                                 "ClusterRoleBinding",
                                                 "ClusterRoleList",
                                                 "ClusterRole",
                                                 "CustomResourceDefinition",
                                                 "PersistentVolumeClaim",
                                                 "PersistentVolume",
                                                 "StorageClass",
                                                 "ConfigMap",
                                                 "SecretList",
                                                 "Secret",
                                                 "ServiceAccount",
                                                 "PodDisruptionBudget",
                                                 "PodSecurityPolicy",
                                                 "LimitRange",
                                                 "ResourceQuota",
                                                 "NetworkPolicy",
                                                 "Namespace",
                                                 "PriorityClass"};
  return order;
}

// The map yields paths in byte order and documents are added in file order; the stable sort at the
// end keeps that order within a kind. One document whose head can't be read fails the whole call,
// with the path of its file in the error.
Result<SortedManifests> SortManifests(const std::map<std::string, std::string>& files,
                                      const std::vector<std::string>& ordering) {
  SortedManifests out;
  for (const auto& [path, content] : files) {
    // Files whose base name starts with '_' are partials and hold definitions, not documents.
    if (golang::PathBase(path).starts_with("_")) continue;
    if (TrimSpace(content).empty()) continue;
    for (auto& doc : SplitManifests(content)) {
      auto head = ReadHead(doc);
      if (!head) {
        return std::unexpected(
            PlainError("YAML parse error on " + path + ": " + head.error().Text()));
      }
      // The presence of this annotation alone makes a document a hook, whatever its value.
      auto hook_it = head->annotations.find(std::string(kHookAnnotation));
      if (hook_it == head->annotations.end()) {
        // doc and the head are moved away here, so nothing may read them, or the iterator into the
        // annotations, afterwards.
        out.manifests.push_back(Manifest{path, std::move(doc), std::move(*head)});
        continue;
      }
      HookManifest h;
      h.name = head->name;
      h.kind = head->kind;
      h.path = path;
      auto weight_it = head->annotations.find(std::string(kHookWeightAnnotation));
      if (weight_it != head->annotations.end()) {
        // strconv.Atoi: a decimal int with an optional sign; anything else counts as 0.
        auto w = golang::ParseInt(weight_it->second, 10, 64);
        // A weight that doesn't parse, such as "1.5", leaves the default in place. The weight is
        // only recorded; the sort below goes by kind and doesn't look at it.
        if (w) h.weight = *w;
      }
      // One unknown event discards the whole document, even next to valid ones: "pre-install,foo"
      // ends up neither in the hooks nor in the manifests.
      bool unknown = false;
      for (const auto& e : SplitList(hook_it->second)) {
        auto ev = Events().find(e);
        if (ev == Events().end()) {
          unknown = true;
          break;
        }
        h.events.push_back(ev->second);
      }
      if (unknown) continue;  // Helm only logs "info: skipping unknown hook"
      // The policy names are normalised like events but not checked against a list, so an unknown
      // one is kept.
      auto del_it = head->annotations.find(std::string(kHookDeleteAnnotation));
      if (del_it != head->annotations.end()) h.delete_policies = SplitList(del_it->second);
      // The text is moved only now, once the hook is certain to be kept.
      h.manifest = std::move(doc);
      out.hooks.push_back(std::move(h));
    }
  }
  SortByKind(out.hooks, ordering,
             [](const HookManifest& h) -> const std::string& { return h.kind; });
  SortByKind(out.manifests, ordering,
             [](const Manifest& m) -> const std::string& { return m.head.kind; });
  return out;
}

// Keeps the order it is given and covers plain manifests only; TemplateOutput adds hooks and CRDs
// itself.
std::string ReleaseManifest(const std::vector<Manifest>& manifests) {
  std::string out;
  for (const auto& m : manifests) AppendDoc(out, m.name, m.content);
  return out;
}

bool IsTestHook(const HookManifest& hook) {
  return std::find(hook.events.begin(), hook.events.end(), "test") != hook.events.end();
}

Result<std::string> TemplateOutput(const Chart& chart,
                                   const std::map<std::string, std::string>& rendered,
                                   const TemplateOptions& options) {
  std::map<std::string, std::string> files;
  for (const auto& [name, text] : rendered) {
    // Notes are free text that would often fail to read as a YAML map, so they are taken out
    // before the sort. The test is on the end of the path and therefore covers the notes of
    // sub-charts too.
    if (!name.ends_with(kNotesSuffix)) files.emplace(name, text);
  }
  auto sorted = SortManifests(files, InstallOrder());
  if (!sorted) {
    return std::unexpected(PlainError(sorted.error().Text() + std::string(kDebugHint)));
  }

  std::string manifest;
  // CRDs are written first, ahead of the sorted manifests, and bypass SortManifests, so their
  // heads are not read here.
  if (options.include_crds) {
    for (const auto& crd : chart.CRDObjects()) AppendDoc(manifest, crd.filename, crd.file->data);
  }
  manifest += ReleaseManifest(sorted->manifests);

  // Trimming before the hooks are added leaves exactly one line break after the manifests. With no
  // CRDs and no manifests the text starts as a single "\n".
  std::string all = TrimSpace(manifest) + "\n";
  if (!options.disable_hooks) {
    for (const auto& h : sorted->hooks) {
      // Test hooks are matched by event, so a hook that lists "test" beside other events is
      // skipped as well.
      if (options.skip_tests && IsTestHook(h)) continue;
      AppendDoc(all, h.path, h.manifest);
    }
  }
  if (options.show_only.empty()) return all;

  // The part up to the first '/' takes the chart's name, and '.' stops at the end of the line.
  static const auto source_re = *tmpl::funcs::GoRegexp::Compile("# Source: [^/]+/(.+)");
  std::vector<std::string> docs = SplitManifests(all);
  std::string out;
  // The patterns form the outer loop, so the output follows their order, and a document matched by
  // two patterns is written twice.
  for (const auto& pattern : options.show_only) {
    bool missing = true;
    for (const auto& doc : docs) {
      std::string match = source_re->FindString(doc);
      if (match.empty()) continue;
      // Drops the text up to the first '/', so patterns are relative to the root chart: "# Source:
      // root/charts/sub/templates/y.yaml" leaves "charts/sub/templates/y.yaml".
      std::string path = match.substr(match.find('/') + 1);
      auto matched = golang::PathMatch(pattern, path);
      if (!matched || !*matched) continue;
      // The split removed the separator, so it is written again.
      out += "---\n" + doc + "\n";
      missing = false;
    }
    // A single pattern without a match fails the call, and what earlier patterns selected is
    // dropped.
    if (missing)
      return std::unexpected(PlainError("could not find template " + pattern + " in chart"));
  }
  return out;
}

}  // namespace zarn::helm
