#pragma once

// The in-memory picture of the Helm releases of a cluster: every release with the deployment
// metadata of its chart, indexed by release name and by the label names its chart requires and
// provides. The resolver copies a model and adds planned releases to the copy; the install,
// upgrade and uninstall operations keep a model in step with what they do to the cluster.
//
// A model has no lock of its own: one task uses it at a time. Releases are immutable and shared
// between a model and its copies (std::shared_ptr<const HelmRelease>); the label indexes refer to
// a release by object identity, not by name.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deployment/chart/chart_deployment.h"

namespace zarn::json {
class Writer;
}

namespace zarn::kube {
class Client;
}

namespace zarn::deployment {

// One release, deployed or planned. Never changed after it is made.
struct HelmRelease {
  HelmChartDeployment chart_deployment;
  std::string name;
  std::string namespace_name;
};

using HelmReleasePtr = std::shared_ptr<const HelmRelease>;

// {"chartDeployment":{...},"name":...,"namespace":...}
void WriteJSON(json::Writer& w, const HelmRelease& r);

// One entry of a label index: the label as the release's chart declares it, and that release.
struct DeploymentLabelToRelease {
  HelmDeploymentLabel deployment_label;
  HelmReleasePtr release;
};

// Label name to its entries, in the order the releases were added and, for one release, in the
// order of its labels. A name may stay with an empty list after its last release went away; every
// reader treats that like an absent name.
using DeploymentLabelToReleaseMap = std::map<std::string, std::vector<DeploymentLabelToRelease>>;

class HelmCluster {
 public:
  // An independent copy: new maps holding the same release objects in the same order, and the
  // same Kubernetes client. Changes to either side never reach the other.
  HelmCluster Copy() const { return *this; }

  // Adds a release. A release of the same release line (upgrade, downgrade or the same version,
  // see IsChartUpgrade) is removed first; then the release takes its name's entry, replacing any
  // unrelated release of that name (whose label entries stay), and its labels are appended to the
  // two indexes.
  void UpdateReleaseDeployed(HelmReleasePtr add_release);

  // Removes the release of that name and its label entries; an unknown name changes nothing.
  void UpdateReleaseDeleted(std::string_view release_name);

  // The release of the model that `chart` would upgrade, downgrade or re-deploy, with the
  // relation; an empty type and nullptr when there is none. When several releases match (only
  // possible with NAME charts across majors), the first in release-name order is returned.
  std::pair<UpgradeType, HelmReleasePtr> GetChartUpgradeType(
      const HelmChartDeployment& chart) const;
  HelmReleasePtr GetChartUpgradeRelease(const HelmChartDeployment& chart) const;

  std::map<std::string, HelmReleasePtr, std::less<>> release_deployments;
  DeploymentLabelToReleaseMap requires_map;
  DeploymentLabelToReleaseMap provides_map;
  // Shared, not owned: copies use the same client. nullptr in models that never talk to a
  // cluster (the resolver's planning models, tests).
  std::shared_ptr<kube::Client> k8s_client_set;

 private:
  // (chart name, release name) of every release of release_deployments: only the releases of a
  // chart can be of its release line, and the resolver asks for the line of every candidate it
  // looks at. The texts are those of the release objects, which the model holds while they are
  // listed here; the planning copies stay cheap that way. Kept by the two update operations,
  // which are the only writers of release_deployments.
  std::set<std::pair<std::string_view, std::string_view>> releases_by_chart_;
};

}  // namespace zarn::deployment
