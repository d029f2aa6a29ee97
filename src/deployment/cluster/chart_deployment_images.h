#pragma once

// The container images a chart runs, found by rendering it on the client side with its default
// values and reading the image fields of the rendered manifests. Images of the chart's test hooks
// are kept apart.
//
// What is read of each rendered document: `kind`; for a "List", its `items`, each read like a
// document of its own (Lists inside Lists too); otherwise `spec.template.spec` (the pod template
// of Deployments, StatefulSets, DaemonSets, ReplicaSets and Jobs) and in it the `image` of every
// entry of `containers`, `ephemeralContainers` and `initContainers`. A bare Pod and a CronJob
// (whose template is one level deeper) contribute nothing there. Test hooks are also read as Pods
// (`spec`), and what they name goes to the test images.
//
// Pure functions of their arguments; the chart objects are loaded (LoadChart) on the way.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "deployment/chart/chart_deployment.h"
#include "deployment/chart/sourced_chart_deployment.h"
#include "platform/helm/chart/chart.h"
#include "platform/helm/chart/manifests.h"

namespace zarn::json {
class Writer;
}

namespace zarn::deployment {

// A chart with its images: normalised references without duplicates, in order of first sight.
struct HelmChartDeploymentImages {
  HelmChartDeployment chart_deployment;
  std::vector<std::string> images;       // of the manifests and the hooks that are not tests
  std::vector<std::string> test_images;  // of the test hooks

  friend bool operator==(const HelmChartDeploymentImages&,
                         const HelmChartDeploymentImages&) = default;
};

// {"chartDeployment":{...},"images":[...],"testImages":[...]}; both lists always arrays.
void WriteJSON(json::Writer& w, const HelmChartDeploymentImages& images);
std::string ToJSON(const HelmChartDeploymentImages& images);

// The full normalised text of an image reference: the default registry put in front of familiar
// names, "library/" before a one-component path on it, the tag "latest" when there is neither tag
// nor digest (nginx gives docker.io/library/nginx:latest). Error: "failed to normalize an image"
// around the parser's error, with the image as internal detail.
[[nodiscard]] Result<std::string> normalizeImageName(std::string_view image);

// An ordered set of image references.
struct chartImages {
  std::vector<std::string> images;  // in order of first addition
  std::unordered_set<std::string> images_set;

  // Adds the normalised form of `image`; a reference that does not normalise is added as
  // written, an empty one is ignored, one already present changes nothing.
  void addImage(std::string_view image);
};

// What a client-only install dry-run renders for `chart` with empty values, as release
// `release_name` in `ns`: dependencies processed and values coalesced on a copy of the chart
// (which stays as it is), the values checked against the chart's schemas, the templates rendered
// with the default capabilities, NOTES.txt left out, hooks and manifests sorted in install order.
// Errors: Helm's own texts (kubeVersion mismatch, schema, render, manifest errors).
[[nodiscard]] Result<helm::SortedManifests> RenderChartClientOnly(const helm::Chart& chart,
                                                                  const std::string& release_name,
                                                                  const std::string& ns);

// The images of a rendered chart. `chart_id` ("name" and "version" of the rendered chart) goes
// into the internal details of the errors, all of which wrap the YAML error:
//   "failed to parse the manifest-kind YAML for a chart" ("name/version"),
//   "failed to parse the list manifest YAML for a chart" ("name/version"),
//   "failed to marshall a list member for a chart" ("name:version"),
//   "failed to parse the manifest YAML for a chart" ("name:version"), a field of the wrong shape,
//   "failed to parse the manifest YAML for a test of a chart" ("name:version").
[[nodiscard]] Result<HelmChartDeploymentImages> ImagesOfRenderedChart(
    const HelmChartDeployment& deployment, const helm::SortedManifests& rendered,
    const helm::Metadata& chart_id);

// Renders a loaded chart client-only with empty values, as `release_name` in `ns`, and reads its
// images. A render failure: "failed the dry-run of installing a chart" around the render error,
// with the deployment's "name/version" as internal detail; then the errors of
// ImagesOfRenderedChart.
[[nodiscard]] Result<HelmChartDeploymentImages> RenderLoadedChartImages(
    const HelmChartDeployment& deployment, const helm::Chart& chart,
    const std::string& release_name, const std::string& ns);

// For each chart, in order: loads it (LoadChart, errors unchanged) and reads its images with
// RenderLoadedChartImages. An empty slot gives an empty entry.
// The first failure ends the whole call; there is no partial result. The cluster model's
// NewChartDeploymentImagesWithNil and NewChartDeploymentImages are these two.
[[nodiscard]] Result<std::vector<std::optional<HelmChartDeploymentImages>>>
RenderChartImagesWithNil(std::span<SourcedChartDeployment* const> charts);
// The same without the empty entries.
[[nodiscard]] Result<std::vector<HelmChartDeploymentImages>> RenderChartImages(
    std::span<SourcedChartDeployment* const> charts);

}  // namespace zarn::deployment
