/*
 * Renders charts without a cluster and collects the container images their manifests name.
 * RenderChartImagesWithNil loads each chart, RenderLoadedChartImages renders it through
 * RenderChartClientOnly, and ImagesOfRenderedChart walks the resulting documents. That walk
 * unpacks lists through a queue and reads pod templates for the main images, then reads test hooks
 * as pods for the test images. The small readers at the top return pointers into the parsed
 * document, so the document must outlive them. The first error ends the whole run.
 */
#include "deployment/cluster/chart_deployment_images.h"

#include <deque>

#include "platform/helm/chart/capabilities.h"
#include "platform/helm/chart/dependencies.h"
#include "platform/helm/chart/engine.h"
#include "platform/helm/chart/schema.h"
#include "platform/helm/chart/values.h"
#include "platform/json/writer.h"
#include "platform/oci/reference.h"
#include "platform/value/value.h"
#include "platform/yaml/decode.h"
#include "platform/yaml/encode.h"

namespace zarn::deployment {
namespace {

using value::Kind;
using value::Value;

constexpr std::string_view kNotesSuffix = "NOTES.txt";

// The manifests are read the way yaml.v2 fills a struct: absent and null fields are empty, a
// scalar where text belongs is taken as text, any other mismatch is an error.
std::string_view TagOf(const Value& v) {
  // Callers deal with null before they build an error, so it does not get here and needs no tag.
  switch (v.kind()) {
    case Kind::kList:
      return "!!seq";
    case Kind::kMap:
    case Kind::kAnyMap:
      return "!!map";
    case Kind::kString:
      return "!!str";
    case Kind::kBool:
      return "!!bool";
    case Kind::kFloat64:
      return "!!float";
    default:
      return "!!int";
  }
}

// A "containers: 5" in a pod spec, for instance, reads "cannot unmarshal !!int into
// []containerImage" on the second line.
Error TypeError(const Value& v, std::string_view into) {
  return Errorf("yaml: unmarshal errors:\n  cannot unmarshal {} into {}", TagOf(v), into);
}

// A mapping comes in two kinds, one with text keys and one with keys of any kind; both are
// accepted wherever a mapping is expected.
bool IsMapping(const Value& v) { return v.kind() == Kind::kAnyMap || v.kind() == Kind::kMap; }

// The value must already be known to be a mapping, since any kind but kMap is read as an any-key
// map. The result points into that mapping.
const Value* Lookup(const Value& map, std::string_view key) {
  if (map.kind() == Kind::kMap) {
    auto it = map.AsMap()->items.find(std::string(key));
    return it == map.AsMap()->items.end() ? nullptr : &it->second;
  }
  const Value* found = nullptr;
  for (const auto& [k, v] : map.AsAnyMap()->items) {
    // Keys that are not text are passed over, and the scan runs to the end, so the last of several
    // equal keys wins.
    if (k.kind() == Kind::kString && k.AsString() == key) found = &v;
  }
  return found;
}

// The mapping at `key` of `map` (itself a mapping or nullptr); nullptr when absent or null.
Result<const Value*> Field(const Value* map, std::string_view key, std::string_view into) {
  // Passing nullptr through lets callers chain lookups: once one level is missing, the rest yield
  // nullptr as well, without an error.
  if (map == nullptr) return nullptr;
  const Value* v = Lookup(*map, key);
  if (v == nullptr || v->IsNil()) return nullptr;
  if (!IsMapping(*v)) return std::unexpected(TypeError(*v, into));
  return v;
}

Result<std::string> Text(const Value* v, std::string_view into) {
  // Missing and null both become empty text, which chartImages::addImage later drops.
  if (v == nullptr || v->IsNil()) return std::string();
  switch (v->kind()) {
    case Kind::kList:
    case Kind::kMap:
    case Kind::kAnyMap:
    case Kind::kObject:
      return std::unexpected(TypeError(*v, into));
    case Kind::kString:
      return v->AsString();
    default:
      // Numbers and booleans are turned into text, not refused.
      return yaml::FormatScalar(*v);
  }
}

// A whole document as a mapping; nullptr for an empty or null document.
Result<const Value*> Document(const Value& doc, std::string_view into) {
  if (doc.IsNil()) return nullptr;
  if (!IsMapping(doc)) return std::unexpected(TypeError(doc, into));
  return &doc;
}

// The images of the three container lists of a pod spec, in order.
Result<std::vector<std::string>> PodSpecImages(const Value* spec) {
  std::vector<std::string> images;
  if (spec == nullptr) return images;
  for (std::string_view list_key : {"containers", "ephemeralContainers", "initContainers"}) {
    const Value* list = Lookup(*spec, list_key);
    if (list == nullptr || list->IsNil()) continue;
    // A value that is present but not a list is an error, while a missing or null list is skipped.
    if (list->kind() != Kind::kList) return std::unexpected(TypeError(*list, "[]containerImage"));
    for (const Value& container : list->AsList()->items) {
      if (container.IsNil()) {
        // A null container still takes a place in the result, as an empty name.
        images.emplace_back();
        continue;
      }
      if (!IsMapping(container)) return std::unexpected(TypeError(container, "containerImage"));
      ZARN_ASSIGN_OR_RETURN(std::string image, Text(Lookup(container, "image"), "string"));
      images.push_back(std::move(image));
    }
  }
  return images;
}

// spec.template.spec of a workload.
Result<std::vector<std::string>> TemplateImages(const Value& doc) {
  // The kind of the document is not looked at. A Service, whose spec has no template, simply
  // yields no images, but a spec that is not a mapping is an error.
  ZARN_ASSIGN_OR_RETURN(const Value* root, Document(doc, "containerImagesTemplate"));
  ZARN_ASSIGN_OR_RETURN(const Value* spec, Field(root, "spec", "containerImagesTemplateSpec"));
  ZARN_ASSIGN_OR_RETURN(const Value* tmpl, Field(spec, "template", "containerImagesTemplateT"));
  ZARN_ASSIGN_OR_RETURN(const Value* pod, Field(tmpl, "spec", "containerImagesPodSpec"));
  return PodSpecImages(pod);
}

// spec of a Pod.
Result<std::vector<std::string>> PodImages(const Value& doc) {
  // One level shorter than TemplateImages: the containers sit directly under spec. Used for test
  // hooks only.
  ZARN_ASSIGN_OR_RETURN(const Value* root, Document(doc, "containerImagesPod"));
  ZARN_ASSIGN_OR_RETURN(const Value* pod, Field(root, "spec", "containerImagesPodSpec"));
  return PodSpecImages(pod);
}

}  // namespace

void WriteJSON(json::Writer& w, const HelmChartDeploymentImages& images) {
  w.BeginObject();
  w.Key("chartDeployment");
  WriteJSON(w, images.chart_deployment);
  // Both arrays are written even when they are empty, so readers find the two keys in every
  // object.
  for (auto [key, list] :
       {std::pair{"images", &images.images}, std::pair{"testImages", &images.test_images}}) {
    w.Key(key);
    w.BeginArray();
    for (const std::string& image : *list) w.String(image);
    w.EndArray();
  }
  w.EndObject();
}

std::string ToJSON(const HelmChartDeploymentImages& images) {
  json::Writer w;
  WriteJSON(w, images);
  return w.Take();
}

Result<std::string> normalizeImageName(std::string_view image) {
  auto normalized = oci::NormalizeImageName(image);
  if (!normalized) {
    // The name as given travels as internal detail, separate from the message.
    return std::unexpected(
        WithInternal(Wrap(normalized.error(), "failed to normalize an image"), std::string(image)));
  }
  return *normalized;
}

void chartImages::addImage(std::string_view image) {
  if (image.empty()) return;
  auto normalized = normalizeImageName(image);
  // A name that cannot be normalized is kept as written, so an odd reference still shows up in the
  // result and does not fail the chart.
  std::string name = normalized ? std::move(*normalized) : std::string(image);
  // The set decides whether the name is new and keeps its own copy; the vector keeps the order of
  // first appearance. Two spellings that normalize to the same text therefore give one entry.
  if (images_set.insert(name).second) images.push_back(std::move(name));
}

Result<helm::SortedManifests> RenderChartClientOnly(const helm::Chart& chart,
                                                    const std::string& release_name,
                                                    const std::string& ns) {
  // Processing the dependencies changes the chart, so it is done on a clone and the caller's chart
  // stays as loaded.
  std::shared_ptr<helm::Chart> work = chart.Clone();
  // No user values are given, so the images are those the chart's own defaults lead to.
  Value empty = Value::NewMap();
  ZARN_TRY(helm::ProcessDependenciesWithMerge(*work, empty));
  // As Helm's install: the values and their schema first, then the chart's kubeVersion.
  ZARN_ASSIGN_OR_RETURN(Value values, helm::CoalesceValues(*work, empty));
  ZARN_TRY(helm::ValidateAgainstSchema(*work, values));
  helm::Capabilities caps = helm::DefaultCapabilities();
  const std::string& kube_version = work->metadata.kube_version;
  // The version compared is the one from the default capabilities, not that of a cluster. A chart
  // without a kubeVersion passes.
  if (!kube_version.empty() && !helm::IsCompatibleRange(kube_version, caps.kube_version.version)) {
    return std::unexpected(
        Errorf("chart requires kubeVersion: {} which is incompatible with "
               "Kubernetes {}",
               kube_version, caps.kube_version.version));
  }
  helm::RenderValues render{
      .values = values,
      .release = {.name = release_name, .ns = ns, .revision = 1, .is_install = true},
      .capabilities = std::move(caps)};
  ZARN_ASSIGN_OR_RETURN(auto files, helm::Render(*work, render));
  // Notes are plain text, and parsing them as YAML manifests could fail. Matching the end of the
  // path also catches the notes of sub-charts.
  std::erase_if(files, [](const auto& file) { return file.first.ends_with(kNotesSuffix); });
  return helm::SortManifests(files, helm::InstallOrder());
}

Result<HelmChartDeploymentImages> ImagesOfRenderedChart(const HelmChartDeployment& deployment,
                                                        const helm::SortedManifests& rendered,
                                                        const helm::Metadata& chart_id) {
  // The separator differs by step: for chart "web" in version 1.2.0 the internal detail is
  // "web/1.2.0" or "web:1.2.0".
  auto fail = [&chart_id](Error err, std::string message, char separator) {
    return std::unexpected(WithInternalf(WrapErrUI(std::move(err), std::move(message)), "{}{}{}",
                                         chart_id.name, separator, chart_id.version));
  };
  // The release manifest holds the manifests one document each, and each hook is one document,
  // so their contents are already the split documents of those texts.
  std::deque<std::string> queue;
  for (const helm::Manifest& m : rendered.manifests) queue.push_back(m.content);
  for (const helm::HookManifest& h : rendered.hooks) queue.push_back(h.manifest);

  chartImages images;
  // List members join at the back, so with a list of A and B followed by C the order is C, A, B.
  // The order of the images follows from this.
  while (!queue.empty()) {
    std::string text = std::move(queue.front());
    queue.pop_front();
    auto doc = yaml::UnmarshalV2(text);
    if (!doc) return fail(doc.error(), "failed to parse the manifest-kind YAML for a chart", '/');
    auto root = Document(*doc, "manifestKind");
    if (!root) return fail(root.error(), "failed to parse the manifest-kind YAML for a chart", '/');
    // An empty document gets an empty kind, so it never takes the list branch, where root is
    // dereferenced, and yields no images further down.
    auto kind = *root == nullptr ? Result<std::string>("") : Text(Lookup(**root, "kind"), "string");
    if (!kind) return fail(kind.error(), "failed to parse the manifest-kind YAML for a chart", '/');
    if (*kind == "List") {
      const Value* items = Lookup(**root, "items");
      if (items == nullptr || items->IsNil()) continue;
      if (items->kind() != Kind::kList) {
        return fail(TypeError(*items, "[]interface {}"),
                    "failed to parse the list manifest YAML for a chart", '/');
      }
      for (const Value& item : items->AsList()->items) {
        // Members are encoded back to text so that they pass through the same steps as other
        // documents, which also unpacks lists inside lists.
        auto member = yaml::MarshalV2(item);
        if (!member) {
          return fail(member.error(), "failed to marshall a list member for a chart", ':');
        }
        queue.push_back(std::move(*member));
      }
      continue;
    }
    auto found = TemplateImages(*doc);
    if (!found) return fail(found.error(), "failed to parse the manifest YAML for a chart", ':');
    for (const std::string& image : *found) images.addImage(image);
  }

  // Collected apart from the main images, so an image used by both a workload and a test is in
  // both lists.
  chartImages test_images;
  for (const helm::HookManifest& h : rendered.hooks) {
    for (const std::string& event : h.events) {
      // A hook can have several events; it is read here if one of them is "test". The same hook
      // was also in the queue above, where only a pod template would count.
      if (event != "test") continue;
      auto doc = yaml::UnmarshalV2(h.manifest);
      auto found =
          doc ? PodImages(*doc) : Result<std::vector<std::string>>(std::unexpected(doc.error()));
      if (!found) {
        return fail(found.error(), "failed to parse the manifest YAML for a test of a chart", ':');
      }
      for (const std::string& image : *found) test_images.addImage(image);
    }
  }
  return HelmChartDeploymentImages{.chart_deployment = deployment,
                                   .images = std::move(images.images),
                                   .test_images = std::move(test_images.images)};
}

Result<HelmChartDeploymentImages> RenderLoadedChartImages(const HelmChartDeployment& deployment,
                                                          const helm::Chart& chart,
                                                          const std::string& release_name,
                                                          const std::string& ns) {
  auto rendered = RenderChartClientOnly(chart, release_name, ns);
  if (!rendered) {
    // The dry-run error is labelled with the name and version of the deployment, while later
    // errors use those of the chart's metadata.
    return std::unexpected(
        WithInternalf(Wrap(rendered.error(), "failed the dry-run of installing a chart"), "{}/{}",
                      deployment.chart_name, deployment.chart_version));
  }
  return ImagesOfRenderedChart(deployment, *rendered, chart.metadata);
}

Result<std::vector<std::optional<HelmChartDeploymentImages>>> RenderChartImagesWithNil(
    std::span<SourcedChartDeployment* const> charts) {
  std::vector<std::optional<HelmChartDeploymentImages>> result;
  result.reserve(charts.size());
  for (SourcedChartDeployment* chart : charts) {
    // An empty slot gives an empty entry, so result and input positions match: for A, nullptr, C
    // the result has three entries and the middle one is empty.
    if (chart == nullptr) {
      result.emplace_back();
      continue;
    }
    // Must come before Chart(), which is nullptr until a load succeeds. This changes the passed
    // object, and for a repository chart may download the archive.
    ZARN_TRY(chart->LoadChart());
    ZARN_ASSIGN_OR_RETURN(auto images,
                          RenderLoadedChartImages(chart->Deployment(), *chart->Chart(),
                                                  chart->ReleaseName(), chart->ReleaseNamespace()));
    result.push_back(std::move(images));
  }
  return result;
}

Result<std::vector<HelmChartDeploymentImages>> RenderChartImages(
    std::span<SourcedChartDeployment* const> charts) {
  ZARN_ASSIGN_OR_RETURN(auto with_nil, RenderChartImagesWithNil(charts));
  std::vector<HelmChartDeploymentImages> result;
  for (auto& entry : with_nil) {
    // Empty slots are dropped here, so for A, nullptr, C there are two results and C moves from
    // position 2 to 1. Callers that match by position need RenderChartImagesWithNil.
    if (entry) result.push_back(std::move(*entry));
  }
  return result;
}

}  // namespace zarn::deployment
