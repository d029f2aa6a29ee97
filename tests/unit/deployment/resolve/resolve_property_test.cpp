// Randomized checks of the resolver over small repositories, consistent clusters and requests.
// Every round is seeded from ZARN_RESOLVE_SEED (default 1) and its round number; a failure prints
// the round's seed and its scenario in the builders' line form, so it can be pinned as a case.
// ZARN_RESOLVE_ROUNDS changes the number of rounds.

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "deployment/resolve/cluster_consistency.h"
#include "deployment/resolve/resolve_cluster_delete.h"
#include "deployment/resolve/resolve_cluster_deploy.h"
#include "deployment/resolve/resolve_cluster_upgrade.h"
#include "unit/deployment/resolve/resolve_builder.h"

namespace zarn::deployment {
namespace {

using testing::Cluster;
using testing::Dump;
using testing::LogCapture;
using testing::Release;
using testing::Repo;
using testing::Requested;

// RandomScenarios looks for this text in the round's captured log to tell CheckDeploy that the
// charts had a dependency cycle. If the resolver's wording drifts from it, rounds with a cycle go
// through the order check and are reported as faults.
constexpr std::string_view kCircularLine =
    "Resolve-Cluster-Deploy: Circular dependencies between remaining charts, giving up on sorting "
    "them";

// An unset or empty variable gives the fallback. Otherwise strtoull reads the leading digits, so
// "12x" gives 12 and text without leading digits gives 0, which as a round count runs no rounds.
uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// Draws the parts of a scenario as chart lines of the builders.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // Both ends are included. Each call advances the generator, so adding, removing or reordering a
  // draw anywhere changes what existing seeds produce. The distribution's algorithm is left to the
  // standard library, so a seed repeats a scenario only with the same library; the printed lines
  // carry over regardless.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Draws 1 to 100, so Chance(20) is true for the 20 values 1 to 20, Chance(0) never is and
  // Chance(100) always is.
  bool Chance(int percent) { return Int(1, 100) <= percent; }
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    // The list must not be empty, since Int(0, -1) is no valid range; callers check an optional
    // repository first. The result refers into the list, so a pick from a temporary list has to be
    // copied or used within the same expression.
    return items[Int(0, static_cast<int>(items.size()) - 1)];
  }

  std::string Label(bool requirement) {
    std::string text = Pick<std::string>({"l0", "l1", "l2", "l3", "l4"});
    if (Chance(20)) text += "/" + Pick<std::string>({"a", "b"});
    std::string version = requirement
                              ? Pick<std::string>({"", "", ">=1.2", "~1.0", ">=2", "<1.5", ">=0"})
                              : Pick<std::string>({"", "1.0.0", "1.5.0", "2.0.0", "1.2.0-rc1"});
    if (!version.empty()) text += "@" + version;
    return text;
  }

  // A line of chart `name` at `version`; `name_type` adds the NAME scheme.
  std::string ChartLine(const std::string& name, const std::string& version, bool name_type) {
    // Builds a line such as "c1 1.2.0 r:l0@>=1.2 p:l3 order=-1". Zero to two requirements and zero
    // to two provided labels are drawn independently, so a chart can repeat a label or require one
    // that it provides itself.
    std::string line = name + " " + version;
    for (int i = Int(0, 2); i > 0; --i) line += " r:" + Label(true);
    for (int i = Int(0, 2); i > 0; --i) line += " p:" + Label(false);
    if (Chance(30)) line += fmt::format(" order={}", Int(-2, 2));
    if (Chance(15)) line += fmt::format(" down={}", Int(-2, 2));
    if (name_type) line += " name";
    return line;
  }

  // Chart names c0..c5, and d.x and d.y, which share the release name of their major.
  std::vector<std::string> RepoLines() {
    std::vector<std::string> lines;
    const std::vector<std::string> versions = {"0.9.0", "1.0.0", "1.1.0",    "1.2.0",
                                               "2.0.0", "2.1.0", "1.3.0-rc1"};
    std::vector<std::string> names = {"c0", "c1", "c2", "c3", "c4", "c5"};
    if (Chance(15)) names.insert(names.end(), {"d.x", "d.y"});
    for (const std::string& name : names) {
      // Leaving out a fifth of the names can empty the repository altogether, which is why the
      // users of these lines test for an empty list before picking from it.
      if (Chance(20)) continue;
      // Drawn once per chart name, so the repository versions of one chart agree on the naming
      // scheme.
      bool name_type = Chance(20);
      std::set<std::string> taken;
      for (int i = Int(1, 3); i > 0; --i) {
        const std::string& version = Pick(versions);
        // A version drawn again is skipped rather than redrawn. A chart can therefore have fewer
        // versions than drawn, but it has at least one, because the first insert succeeds.
        if (!taken.insert(version).second) continue;
        lines.push_back(ChartLine(name, version, name_type));
      }
    }
    return lines;
  }

  // A chart that is not in the repository (an upload, or a version the repository dropped).
  std::string OtherLine() {
    // None of these versions is in the list RepoLines draws from, so "c0 1.4.0" can be a version
    // of a repository chart without being one the repository offers.
    return ChartLine(Pick<std::string>({"c0", "c1", "u0", "u1"}),
                     Pick<std::string>({"1.0.5", "1.4.0", "2.2.0"}), Chance(20));
  }

  // Lines added one by one with the model's own operation; a line that would leave the cluster
  // inconsistent is dropped, so the cluster stays consistent.
  std::vector<std::string> ClusterLines(const std::vector<std::string>& repo) {
    std::vector<std::string> kept;
    HelmCluster cluster;
    for (int i = Int(0, 6); i > 0; --i) {
      std::string line = !repo.empty() && Chance(70) ? Pick(repo) : OtherLine();
      // The line is tried on a copy, so a rejected one leaves no trace in `cluster`. Providers
      // have to be in place first: a line whose requirement is not yet met is dropped, even if a
      // later draw would have met it.
      HelmCluster trial = cluster.Copy();
      trial.UpdateReleaseDeployed(Release(line));
      if (!CheckClusterConsistentDetails(trial).consistent) continue;
      cluster = std::move(trial);
      kept.push_back(line);
    }
    return kept;
  }

  std::vector<std::string> RequestLines(const std::vector<std::string>& repo) {
    std::vector<std::string> lines;
    for (int i = Int(0, 4); i > 0; --i) {
      // An empty line is a request without a chart; CheckDeploy expects such slots in nil_charts.
      // Lines are drawn with repetition, so two requests can share a release name, and
      // RandomScenarios accepts the resolver's error for that.
      if (Chance(10)) {
        lines.emplace_back();
      } else if (!repo.empty() && Chance(65)) {
        lines.push_back(Pick(repo));
      } else {
        lines.push_back(OtherLine());
      }
    }
    return lines;
  }

 private:
  // The single source of randomness for a scenario, which is what makes the printed seed enough to
  // draw it again.
  std::mt19937_64 rng_;
};

struct Scenario {
  uint64_t seed = 0;
  std::vector<std::string> repo;
  // When false, ResolveClusterDeploy gets a null repository. The cluster and the requests are
  // still drawn from `repo`, and the upgrade check still uses it.
  bool with_repo = true;
  std::vector<std::string> cluster;
  std::vector<std::string> requested;
  ResolveClusterDeployOptions options;

  std::string Text() const {
    auto quoted = [](const std::vector<std::string>& lines) {
      std::vector<std::string> items;
      for (const std::string& l : lines) items.push_back("\"" + l + "\"");
      // The outer braces are escaped, so the result reads {"web 1.0.0", "db 1.1.0"}, an
      // initializer list that can be pasted into a table of cases.
      return fmt::format("{{{}}}", fmt::join(items, ", "));
    };
    return fmt::format(
        "seed {}\n  cluster:   {}\n  repo:      {}{}\n  requested: {}\n  options:   "
        "skipDependencies={} disableUpgrade={}",
        seed, quoted(cluster), quoted(repo), with_repo ? "" : " (not passed)", quoted(requested),
        options.skip_dependencies, options.disable_upgrade);
  }
};

// Counts of the outcomes that are allowed but worth seeing in the test's output.
struct Tally {
  // Ordered by text, so the summary lists outcomes in the same order from run to run.
  std::map<std::string, int> counts;
  void Add(const std::string& what) { ++counts[what]; }
  std::string Text() const {
    std::vector<std::string> items;
    for (const auto& [what, n] : counts) items.push_back(fmt::format("{}: {}", what, n));
    return fmt::format("{}", fmt::join(items, "; "));
  }
};

// These texts report a contradiction inside the resolver, not a property of the input, so no
// scenario may produce them. They are searched for anywhere in the text because an outer message
// may wrap them. Callers test for them before accepting an error by its prefix.
bool IsDefectText(const std::string& text) {
  for (std::string_view marker :
       {"Invalid resolving", "Inconsistent index and chart", "Out of range resolved chart index",
        "No chart and no index set", "Empty result expected before sorting"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Builds the release that deploying the chart would leave behind, so that the checks can apply a
// result to a copy of the cluster.
HelmReleasePtr ReleaseOfChart(const SourcedChartDeployment& c) {
  return std::make_shared<const HelmRelease>(HelmRelease{.chart_deployment = c.Deployment(),
                                                         .name = c.ReleaseName(),
                                                         .namespace_name = c.ReleaseNamespace()});
}

// One matching pair of labels is enough. Whether another chart provides the same label plays no
// part, so each provider of a requirement counts.
bool ProvidesFor(const HelmChartDeployment& provider, const HelmChartDeployment& user) {
  for (const HelmDeploymentLabel& r : user.requires_labels) {
    for (const HelmDeploymentLabel& p : provider.provides_labels) {
      if (CheckRequiresToProvides(r, p)) return true;
    }
  }
  return false;
}

// The requested charts that fit the existing cluster one by one (each alone), as the resolver's
// first pass sees them. When two or more of them fit and yet conflict with each other, the
// resolver accepts them all: the conflict is a known outcome, not a fault.
bool IndividualFitsConflict(const HelmCluster& cluster, const ResolveClusterDeployResult& r) {
  HelmCluster all = cluster.Copy();
  int fitting = 0;
  for (int index : r.resolved_charts) {
    // The slot can be dereferenced here because CheckDeploy has already established that a
    // resolved index is in range and is not one of the empty slots.
    const HelmChartDeployment& d = r.chart_deployments[index]->Deployment();
    HelmReleasePtr release = cluster.GetChartUpgradeRelease(d);
    // Each chart is tested against the untouched cluster, not against `all`. Say z needs l0, which
    // a and b both provide, and the requested upgrades of a and b both drop it: either upgrade
    // alone leaves z a provider, but together they leave none.
    if (!CheckClusterConsistentAfterUpgrade(cluster, release.get(), &d).consistent) continue;
    all.UpdateReleaseDeployed(ReleaseOfChart(*r.chart_deployments[index]));
    ++fitting;
  }
  return fitting >= 2 && !CheckClusterConsistentDetails(all).consistent;
}

// The deploy properties of one resolution; an empty text when they hold.
std::string CheckDeploy(const HelmCluster& cluster, const ResolveClusterDeployResult& r,
                        bool circular_logged, Tally& tally) {
  const int requested = static_cast<int>(r.chart_deployments.size());
  // Counts how often each request index turns up. With four requests, resolved [0, 2], empty {1}
  // and unresolved {3} count to 1, 1, 1, 1. These checks come first because the later steps use
  // the indexes to access chart_deployments.
  std::vector<int> seen(requested, 0);
  auto mark = [&](int index) -> bool {
    if (index < 0 || index >= requested) return false;
    ++seen[index];
    return true;
  };
  for (int i : r.resolved_charts) {
    if (!mark(i)) return fmt::format("resolved index {} out of range", i);
  }
  for (const std::set<int>* set : {&r.nil_charts, &r.ignored_charts, &r.unresolved_charts}) {
    for (int i : *set) {
      if (!mark(i)) return fmt::format("index {} out of range", i);
    }
  }
  for (int i = 0; i < requested; ++i) {
    if (seen[i] != 1) return fmt::format("request index {} is in {} of the four sets", i, seen[i]);
    if ((r.chart_deployments[i] == nullptr) != r.nil_charts.contains(i)) {
      return fmt::format("request index {}: empty slot and nil_charts disagree", i);
    }
  }

  std::vector<int> order_of_requested;
  size_t dependencies = 0;
  // new_charts mixes requested charts with added dependencies, which have a negative
  // request_index. Taking it apart must give the two other lists in the same order: [A, request 2,
  // B, request 0] has to match resolved_charts [2, 0] and dependency_charts [A, B].
  for (const NewChart& c : r.new_charts) {
    if (c.request_index >= 0) {
      order_of_requested.push_back(c.request_index);
      if (r.chart_deployments[c.request_index] != c.chart) {
        return fmt::format("new chart of request index {} is not the requested one",
                           c.request_index);
      }
    } else if (dependencies >= r.dependency_charts.size() ||
               r.dependency_charts[dependencies++] != c.chart) {
      return "dependency_charts is not the dependencies of new_charts in order";
    }
  }
  // The second condition catches entries left over in dependency_charts that new_charts never
  // mentioned.
  if (order_of_requested != r.resolved_charts || dependencies != r.dependency_charts.size()) {
    return "resolved_charts and dependency_charts do not follow new_charts";
  }

  // In a cycle no order puts each provider before its user, so the order is checked only when the
  // resolver did not report giving up on sorting.
  if (circular_logged) {
    tally.Add("circular fallback");
  } else {
    for (size_t i = 0; i < r.new_charts.size(); ++i) {
      for (size_t j = i + 1; j < r.new_charts.size(); ++j) {
        // The chart at j is deployed after the one at i, so it must not provide anything that i
        // requires. Comparing each pair also finds violations between charts that are not
        // neighbours.
        if (ProvidesFor(r.new_charts[j].chart->Deployment(), r.new_charts[i].chart->Deployment())) {
          return fmt::format("new chart {} comes before {}, which provides for it",
                             testing::ChartName(*r.new_charts[i].chart),
                             testing::ChartName(*r.new_charts[j].chart));
        }
      }
    }
  }

  if (r.IsResolved()) {
    HelmCluster applied = cluster.Copy();
    for (const NewChart& c : r.new_charts) applied.UpdateReleaseDeployed(ReleaseOfChart(*c.chart));
    ConsistencyDetails details = CheckClusterConsistentDetails(applied);
    if (!details.consistent) {
      // The exception is looked at only after the applied cluster proved inconsistent, and such a
      // round is counted under both tallies.
      if (!IndividualFitsConflict(cluster, r)) {
        return fmt::format(
            "resolved, but the applied cluster is inconsistent: missing {} broken {}",
            FormatLabels(details.missing_requires), FormatList(details.broken_releases));
      }
      tally.Add("resolved with conflicting individual fits");
    }
    tally.Add("resolved");
  } else {
    tally.Add("unresolved");
  }
  return "";
}

// Upgrade and delete over the whole cluster; an empty text when their properties hold.
std::string CheckUpgradeAndDelete(const HelmCluster& cluster,
                                  const std::shared_ptr<const HelmRepo>& repo, Tally& tally) {
  auto upgrades = ResolveClusterUpgrade(cluster, repo);
  if (!upgrades) {
    const std::string text = upgrades.error().Text();
    // Has to come before the prefix test below, since a defect wrapped in one of the permitted
    // messages would otherwise be counted as an ordinary upgrade error.
    if (IsDefectText(text)) return "upgrade: " + text;
    // Releases that wait for their turn can leave a candidate without a provider, or the end
    // state without one: both are reported as errors by design.
    if (!text.starts_with("failed to resolve a possible chart update") &&
        !text.starts_with("failed to upgrade to a consistent cluster")) {
      return "upgrade: unexpected error: " + text;
    }
    tally.Add("upgrade error");
  } else {
    std::set<std::string> urls;
    HelmCluster applied = cluster.Copy();
    for (const SourcedChartDeploymentPtr& c : *upgrades) {
      // The URL serves as the identity of a chart version, so a dependency that is an upgrade as
      // well must not appear a second time.
      if (!urls.insert(c->RepoURL()).second) return "upgrade lists twice: " + c->RepoURL();
      applied.UpdateReleaseDeployed(ReleaseOfChart(*c));
    }
    ConsistencyDetails details = CheckClusterConsistentDetails(applied);
    if (!details.consistent) {
      return fmt::format(
          "upgrade list applied leaves the cluster inconsistent: missing {} broken {}",
          FormatLabels(details.missing_requires), FormatList(details.broken_releases));
    }
    tally.Add(upgrades->empty() ? "no upgrades" : "upgrades");
  }

  // Each release is deleted on its own from the full cluster; the deletions do not build on each
  // other.
  for (const auto& [name, release] : cluster.release_deployments) {
    std::vector<HelmReleasePtr> doomed = ResolveClusterDelete(cluster, release);
    std::set<std::string> names;
    for (const HelmReleasePtr& d : doomed) {
      if (!names.insert(d->name).second)
        return "delete of " + name + " lists " + d->name + " twice";
    }
    // Compares pointers, so the list has to end with the cluster's own release object and not with
    // an equal copy.
    if (doomed.empty() || doomed.back() != release) {
      return "delete of " + name + " does not end with that release";
    }
  }
  return "";
}

TEST(ResolvePropertyTest, RandomScenarios) {
  const uint64_t base_seed = EnvNumber("ZARN_RESOLVE_SEED", 1);
  const uint64_t rounds = EnvNumber("ZARN_RESOLVE_ROUNDS", 400);
  Tally tally;
  int failures = 0;
  // Stops after five failing rounds, so that one broken rule does not flood the output.
  for (uint64_t round = 0; round < rounds && failures < 5; ++round) {
    Scenario s;
    // The printed seed is this value and not ZARN_RESOLVE_SEED: base seed 1 in round 7 gives
    // 1000010. The factor keeps the rounds of neighbouring base seeds apart as long as there are
    // no more than 1000003 of them.
    s.seed = base_seed * 1000003 + round;
    Generator gen(s.seed);
    s.repo = gen.RepoLines();
    s.with_repo = !gen.Chance(10);
    s.cluster = gen.ClusterLines(s.repo);
    s.requested = gen.RequestLines(s.repo);
    s.options.skip_dependencies = gen.Chance(15);
    s.options.disable_upgrade = gen.Chance(15);

    // Created anew in each round and before the resolver runs, so a circular line from an earlier
    // round cannot switch off this round's order check.
    LogCapture logs;
    std::shared_ptr<const HelmRepo> repo = Repo(s.repo);
    HelmCluster cluster = Cluster(s.cluster);
    // Checks the generator and builders, not the resolver. The checks below treat an error as a
    // fault on the strength of this consistent start, so the test ends here if it does not hold.
    ASSERT_TRUE(CheckClusterConsistentDetails(cluster).consistent) << s.Text();

    std::string fault;
    auto result = ResolveClusterDeploy(cluster, s.with_repo ? repo : nullptr, s.options,
                                       Requested(s.requested));
    if (!result) {
      const std::string text = result.error().Text();
      if (IsDefectText(text)) {
        fault = "resolver defect: " + text;
      } else if (text.starts_with("failed to resolve chart deployments - charts share a release "
                                  "name")) {
        tally.Add("shared release name");
      } else {
        fault = "error on a consistent start: " + text;
      }
    } else {
      fault = CheckDeploy(cluster, *result, logs.Has(kCircularLine), tally);
      if (!fault.empty()) fault += "\n  result: " + Dump(*result);
    }
    // Runs even when the deploy request ended in the accepted shared-name error, because upgrade
    // and delete depend only on the cluster and the repository.
    if (fault.empty()) fault = CheckUpgradeAndDelete(cluster, repo, tally);
    if (!fault.empty()) {
      ++failures;
      ADD_FAILURE() << fault << "\n  " << s.Text();
    }
  }
  std::cout << "[ outcomes ] " << tally.Text() << "\n";
}

}  // namespace
}  // namespace zarn::deployment
