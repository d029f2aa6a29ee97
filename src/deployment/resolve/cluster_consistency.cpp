/*
 * Decides whether requirement labels are met by provision labels, for a cluster model as it stands
 * and for one with a release replaced, added or removed. Everything rests on
 * CheckRequiresToProvides, which compares one requirement with one provision; ProvidedByOther runs
 * it over the providers listed under the requirement's name. The check after an upgrade builds no
 * changed model: it skips the outgoing release by name and weighs the new chart's labels
 * separately. The parse memos are the only state that outlives a call.
 */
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

// Together with std::equal_to<>, is_transparent lets the memo look up a string_view without first
// building a std::string key.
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
    // Each instantiation has its own memo in each thread, so no lock is needed and constraints
    // never share a map with versions.
    thread_local ParseMemo memo;
    auto it = memo.parsed_.find(text);
    if (it == memo.parsed_.end()) {
      // Clearing destroys the values behind pointers handed out earlier. With 4096 entries stored,
      // the next unseen text empties the map and becomes its only entry.
      if (memo.parsed_.size() >= kMaxEntries) memo.parsed_.clear();
      auto result = Parse(text);
      // A text that fails to parse is stored as an empty optional, so it is not parsed again
      // either. The key is an owned string because the caller's view may not outlive the call.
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
  const auto* providers = Entries(cluster.provides_map, requirement.name);
  if (providers == nullptr) return false;
  for (const DeploymentLabelToRelease& p : *providers) {
    // Releases are compared by name, not by address, so another object for the same release is
    // skipped too.
    if (except != nullptr && p.release->name == except->name) continue;
    if (CheckRequiresToProvides(requirement, p.deployment_label)) return true;
  }
  return false;
}

}  // namespace

bool CheckRequiresToProvides(const HelmDeploymentLabel& requirement,
                             const HelmDeploymentLabel& provision) {
  if (requirement.name != provision.name) return false;
  // An empty requirement value accepts any provision value, but an empty provision value does not
  // meet a requirement that names one.
  if (!requirement.value.empty() && requirement.value != provision.value) return false;
  const semver::Constraints* constraint =
      ConstraintMemo::Get(requirement.version.empty() ? kDefaultRequiresVersion
                                                      : std::string_view(requirement.version));
  if (constraint == nullptr) return false;
  // The constraint pointer is still in use here. It stays valid because this lookup can only clear
  // the version memo. With both versions left out, "0" is checked against "<2" and passes; a
  // provision of "2.1.0" would fail.
  const semver::Version* version = VersionMemo::Get(
      provision.version.empty() ? kDefaultProvidesVersion : std::string_view(provision.version));
  return version != nullptr && constraint->Check(*version);
}

bool ProvidedInCluster(const HelmCluster& cluster, const HelmDeploymentLabel& requirement) {
  return ProvidedByOther(cluster, requirement, nullptr);
}

ConsistencyDetails CheckClusterConsistentDetails(const HelmCluster& cluster) {
  ConsistencyDetails details;
  for (const auto& [name, requirements] : cluster.requires_map) {
    for (const DeploymentLabelToRelease& r : requirements) {
      if (ProvidedInCluster(cluster, r.deployment_label)) continue;
      // Both lists grow in the same step, which keeps them parallel; a release with two unmet
      // requirements is named twice.
      details.broken_releases.push_back(r.release->name);
      details.missing_requires.push_back(r.deployment_label);
    }
  }
  details.consistent = details.missing_requires.empty() && details.broken_releases.empty();
  return details;
}

Result<void> CheckClusterConsistent(const HelmCluster& cluster) {
  ConsistencyDetails details = CheckClusterConsistentDetails(cluster);
  if (details.consistent) return {};
  return std::unexpected(WithInternalf(New("the cluster is in an inconsistent state"),
                                       "broken-releases: {}; missing-deployment-requirements: {}",
                                       FormatList(details.broken_releases),
                                       FormatLabels(details.missing_requires)));
}

ConsistencyDetails CheckClusterConsistentAfterUpgrade(const HelmCluster& cluster,
                                                      const HelmRelease* to_upgrade,
                                                      const HelmChartDeployment* chart) {
  ConsistencyDetails details;
  if (chart != nullptr) {
    for (const HelmDeploymentLabel& r : chart->requires_labels) {
      // The outgoing release is left out because its provisions vanish with it. With a null
      // `to_upgrade`, the providers of all releases count.
      if (!ProvidedByOther(cluster, r, to_upgrade)) details.missing_requires.push_back(r);
    }
  }
  if (to_upgrade != nullptr) {
    // Only requirements that an outgoing provision meets now can break, so the search starts from
    // those provisions. If B requires "db" at "<2" and the outgoing release provides 1.0, a chart
    // providing 2.0 breaks B unless another release still provides a fitting "db". Requirements
    // that were unmet before are not reported.
    for (const HelmDeploymentLabel& p : to_upgrade->chart_deployment.provides_labels) {
      const auto* requirers = Entries(cluster.requires_map, p.name);
      if (requirers == nullptr) continue;
      for (const DeploymentLabelToRelease& r : *requirers) {
        // The outgoing release's own requirements go with it, so it cannot be broken by its own
        // replacement.
        if (r.release->name == to_upgrade->name) continue;
        if (!CheckRequiresToProvides(r.deployment_label, p)) continue;
        if (ProvidedByOther(cluster, r.deployment_label, to_upgrade)) continue;
        bool by_chart = false;
        if (chart != nullptr) {
          for (const HelmDeploymentLabel& q : chart->provides_labels) {
            if (CheckRequiresToProvides(r.deployment_label, q)) {
              by_chart = true;
              break;
            }
          }
        }
        // A release is added once for each pair of lost provision and requirement, so its name can
        // repeat.
        if (!by_chart) details.broken_releases.push_back(r.release->name);
      }
    }
  }
  details.consistent = details.missing_requires.empty() && details.broken_releases.empty();
  return details;
}

ConsistencyDetails CheckClusterConsistentAfterDelete(const HelmCluster& cluster,
                                                     const HelmRelease& release) {
  // Without a chart, missing_requires stays empty and nothing can stand in for the lost
  // provisions.
  return CheckClusterConsistentAfterUpgrade(cluster, &release, nullptr);
}

std::string FormatLabel(const HelmDeploymentLabel& label) {
  // The doubled braces print as single ones. Empty fields keep their separators: name "db", no
  // value and version "1.0" give "{db  1.0}" with two spaces.
  return fmt::format("{{{} {} {}}}", label.name, label.value, label.version);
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
