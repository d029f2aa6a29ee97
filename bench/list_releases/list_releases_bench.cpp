// Lists the releases of a cluster from Secrets over all namespaces, against an API server given
// by a kubeconfig: `helm list -A --deployed` (latest revision per release, deployed only) and the
// service's read of the deployed records for its cluster model. Seeds RELEASES releases of
// REVISIONS revisions each (the last deployed, the others superseded) over four namespaces, then
// times RUNS rounds. Prints the seed time, each round, and the medians, beside the median of the
// bare API list (transfer and JSON parse, no record decoding) to show where the time goes.
//
//   list_releases_bench KUBECONFIG [RELEASES=1000] [REVISIONS=5] [RUNS=5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/helm/storage/release_list.h"
#include "platform/helm/storage/storage.h"
#include "platform/helm/storage/storage_driver.h"
#include "platform/kube/client.h"
#include "platform/kube/kubeconfig.h"

namespace {

using Clock = std::chrono::steady_clock;
using zarn::helm::Release;

double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::shared_ptr<zarn::helm::Chart> SmallChart() {
  auto c = std::make_shared<zarn::helm::Chart>();
  c->metadata.name = "bench-app";
  c->metadata.version = "1.4.2";
  c->metadata.api_version = "v2";
  c->metadata.app_version = "3.1";
  std::string deploy =
      "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: {{ .Release.Name }}\nspec:\n"
      "  replicas: {{ .Values.replicas }}\n  template:\n    spec:\n      containers:\n"
      "        - name: app\n          image: {{ .Values.image }}\n";
  c->templates = {{"templates/deployment.yaml", deploy},
                  {"templates/service.yaml", "apiVersion: v1\nkind: Service\n"}};
  return c;
}

// Whether a listing succeeded with `want` releases; says what went wrong when not.
bool HasCount(const zarn::Result<std::vector<Release>>& got, int want, const char* what) {
  if (got && static_cast<int>(got->size()) == want) return true;
  std::string why = got ? "got " + std::to_string(got->size()) + " releases" : got.error().Text();
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s KUBECONFIG [RELEASES] [REVISIONS] [RUNS]\n", argv[0]);
    return 2;
  }
  int releases = argc > 2 ? std::stoi(argv[2]) : 1000;
  int revisions = argc > 3 ? std::stoi(argv[3]) : 5;
  int runs = argc > 4 ? std::stoi(argv[4]) : 5;

  zarn::kube::LoadOptions options;
  options.explicit_path = argv[1];
  auto config = zarn::kube::LoadRestConfig(options);
  if (!config) {
    std::fprintf(stderr, "kubeconfig: %s\n", config.error().Text().c_str());
    return 1;
  }
  auto client = zarn::kube::Client::FromConfig(*config);
  const std::vector<std::string> namespaces = {"default", "team-a", "team-b", "team-c"};
  for (size_t i = 1; i < namespaces.size(); ++i) {
    auto ns = client->Create(
        {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", namespaces[i]}}}});
    if (!ns) {
      std::fprintf(stderr, "namespace: %s\n", ns.error().Text().c_str());
      return 1;
    }
  }

  auto seed_start = Clock::now();
  auto chart = SmallChart();
  for (int i = 0; i < releases; ++i) {
    const std::string& ns = namespaces[i % namespaces.size()];
    zarn::helm::Storage store(std::make_unique<zarn::helm::KubeDriver>(
        zarn::helm::KubeDriver::Kind::kSecret, client.get(), ns));
    for (int v = 1; v <= revisions; ++v) {
      Release r;
      r.name = "rel-" + std::to_string(i);
      r.namespace_name = ns;
      r.version = v;
      r.chart = chart;
      r.manifest =
          "---\n# Source: bench-app/templates/service.yaml\napiVersion: v1\nkind: Service\n";
      r.info.emplace();
      r.info->status = v == revisions ? zarn::helm::kStatusDeployed : zarn::helm::kStatusSuperseded;
      r.info->first_deployed = zarn::golang::MakeDate(2024, 1, 1, 0, 0, 0, 0, nullptr);
      r.info->last_deployed = zarn::golang::MakeDate(2024, 1, 1, 0, v, 0, 0, nullptr);
      if (auto ok = store.Create(r); !ok) {
        std::fprintf(stderr, "create: %s\n", ok.error().Text().c_str());
        return 1;
      }
    }
  }
  std::printf("seeded %d releases x %d revisions as Secrets in %.0f ms\n", releases, revisions,
              Ms(seed_start));

  zarn::helm::Storage all(std::make_unique<zarn::helm::KubeDriver>(
      zarn::helm::KubeDriver::Kind::kSecret, client.get(), ""));
  std::vector<double> list_ms, model_ms, api_ms;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    auto got = zarn::helm::ListReleases(all, {.state_mask = zarn::helm::kListDeployed});
    list_ms.push_back(Ms(start));
    if (!HasCount(got, releases, "list")) return 1;
    start = Clock::now();
    auto deployed = all.ListDeployed();
    model_ms.push_back(Ms(start));
    if (!HasCount(deployed, releases, "deployed records")) return 1;
    start = Clock::now();
    auto items =
        client->List("v1", "Secret", {.all_namespaces = true, .label_selector = "owner=helm"});
    api_ms.push_back(Ms(start));
    if (!items) {
      std::fprintf(stderr, "api list: %s\n", items.error().Text().c_str());
      return 1;
    }
    std::printf(
        "run %d: list %.1f ms, deployed records %.1f ms (API list alone %.1f ms, %zu records)\n",
        run + 1, list_ms.back(), model_ms.back(), api_ms.back(), items->size());
  }
  std::printf(
      "median: list of deployed releases %.1f ms; deployed records (the service's cluster "
      "read) %.1f ms; API list alone %.1f ms\n",
      Median(list_ms), Median(model_ms), Median(api_ms));
  return 0;
}
