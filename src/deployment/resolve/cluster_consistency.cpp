#include "deployment/resolve/cluster_consistency.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/semver/constraints.h"
#include "platform/semver/version.h"

namespace zarn::deployment {
namespace {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Parse results by text. A resolution matches the same few constraint and version texts over and
// over (every release and repository chart of a label carries one of them), and parsing was most
// of what a match cost. One memo per thread, as resolutions run on their caller's thread; it is
// dropped whole when it outgrows its bound, so a long-running service does not collect the texts
// of every repository it has seen.
template <typename T, auto Parse>
class ParseMemo {
 public:
  // The parsed value, or nullptr when the text does not parse. Valid until the next call.
  static const T* Get(std::string_view text) {
    thread_local ParseMemo memo;
    auto it = memo.parsed_.find(text);
    if (it == memo.parsed_.end()) {
      if (memo.parsed_.size() >= kMaxEntries) memo.parsed_.clear();
      auto result = Parse(text);
      it = memo.parsed_
               .emplace(std::string(text),
                        result ? std::optional<T>(std::move(*result)) : std::optional<T>())
               .first;
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  static constexpr size_t kMaxEntries = 4096;
  std::unordered_map<std::string, std::optional<T>, TextHash, std::equal_to<>> parsed_;
};

using ConstraintMemo = ParseMemo<semver::Constraints, &semver::NewConstraint>;
using VersionMemo = ParseMemo<semver::Version, &semver::NewVersion>;

const std::vector<DeploymentLabelToRelease>* Entries(const DeploymentLabelToReleaseMap& map,
                                                     const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

// Whether a release not named `except` (any release when `except` is null) provides something
// that meets `requirement`.
bool ProvidedByOther(const HelmCluster& cluster, const HelmDeploymentLabel& requirement,
                     const HelmRelease* except) {
  const auto* providers = Entries(cluster.ProvidesMap, requirement.Name);
  if (providers == nullptr) return false;
  for (const DeploymentLabelToRelease& p : *providers) {
    if (except != nullptr && p.Release->Name == except->Name) continue;
    if (CheckRequiresToProvides(requirement, p.DeploymentLabel)) return true;
  }
  return false;
}

}  // namespace

bool CheckRequiresToProvides(const HelmDeploymentLabel& requirement,
                             const HelmDeploymentLabel& provision) {
  if (requirement.Name != provision.Name) return false;
  if (!requirement.Value.empty() && requirement.Value != provision.Value) return false;
  const semver::Constraints* constraint =
      ConstraintMemo::Get(requirement.Version.empty() ? kDefaultRequiresVersion
                                                      : std::string_view(requirement.Version));
  if (constraint == nullptr) return false;
  const semver::Version* version = VersionMemo::Get(
      provision.Version.empty() ? kDefaultProvidesVersion : std::string_view(provision.Version));
  return version != nullptr && constraint->Check(*version);
}

bool ProvidedInCluster(const HelmCluster& cluster, const HelmDeploymentLabel& requirement) {
  return ProvidedByOther(cluster, requirement, nullptr);
}

ConsistencyDetails CheckClusterConsistentDetails(const HelmCluster& cluster) {
  ConsistencyDetails details;
  for (const auto& [name, requirements] : cluster.RequiresMap) {
    for (const DeploymentLabelToRelease& r : requirements) {
      if (ProvidedInCluster(cluster, r.DeploymentLabel)) continue;
      details.brokenReleases.push_back(r.Release->Name);
      details.missingRequires.push_back(r.DeploymentLabel);
    }
  }
  details.consistent = details.missingRequires.empty() && details.brokenReleases.empty();
  return details;
}

Result<void> CheckClusterConsistent(const HelmCluster& cluster) {
  ConsistencyDetails details = CheckClusterConsistentDetails(cluster);
  if (details.consistent) return {};
  return std::unexpected(WithInternalf(New("the cluster is in an inconsistent state"),
                                       "broken-releases: {}; missing-deployment-requirements: {}",
                                       FormatList(details.brokenReleases),
                                       FormatLabels(details.missingRequires)));
}

ConsistencyDetails CheckClusterConsistentAfterUpgrade(const HelmCluster& cluster,
                                                      const HelmRelease* to_upgrade,
                                                      const HelmChartDeployment* chart) {
  ConsistencyDetails details;
  if (chart != nullptr) {
    for (const HelmDeploymentLabel& r : chart->Requires) {
      if (!ProvidedByOther(cluster, r, to_upgrade)) details.missingRequires.push_back(r);
    }
  }
  if (to_upgrade != nullptr) {
    for (const HelmDeploymentLabel& p : to_upgrade->ChartDeployment.Provides) {
      const auto* requirers = Entries(cluster.RequiresMap, p.Name);
      if (requirers == nullptr) continue;
      for (const DeploymentLabelToRelease& r : *requirers) {
        if (r.Release->Name == to_upgrade->Name) continue;
        if (!CheckRequiresToProvides(r.DeploymentLabel, p)) continue;
        if (ProvidedByOther(cluster, r.DeploymentLabel, to_upgrade)) continue;
        bool by_chart = false;
        if (chart != nullptr) {
          for (const HelmDeploymentLabel& q : chart->Provides) {
            if (CheckRequiresToProvides(r.DeploymentLabel, q)) {
              by_chart = true;
              break;
            }
          }
        }
        if (!by_chart) details.brokenReleases.push_back(r.Release->Name);
      }
    }
  }
  details.consistent = details.missingRequires.empty() && details.brokenReleases.empty();
  return details;
}

ConsistencyDetails CheckClusterConsistentAfterDelete(const HelmCluster& cluster,
                                                     const HelmRelease& release) {
  return CheckClusterConsistentAfterUpgrade(cluster, &release, nullptr);
}

std::string FormatLabel(const HelmDeploymentLabel& label) {
  return fmt::format("{{{} {} {}}}", label.Name, label.Value, label.Version);
}

std::string FormatLabels(const std::vector<HelmDeploymentLabel>& labels) {
  std::vector<std::string> items;
  items.reserve(labels.size());
  for (const HelmDeploymentLabel& l : labels) items.push_back(FormatLabel(l));
  return FormatList(items);
}

std::string FormatList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace zarn::deployment
