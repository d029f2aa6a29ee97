// Writes Helm release records into a cluster for the query latency benchmark, as Secrets of type
// helm.sh/release.v1 through the project's storage driver: one release per entry of RELEASES_JSON
// (the list make_repo.py writes: chart, version, description, release, namespace), REVISIONS
// revisions each, the last deployed and the others superseded. The namespaces are created first.
// Prints how many records it wrote and how long that took.
//
//   query_latency_seed KUBECONFIG RELEASES_JSON [REVISIONS=1]

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/helm/storage/storage.h"
#include "platform/helm/storage/storage_driver.h"
#include "platform/kube/client.h"
#include "platform/kube/kubeconfig.h"

namespace {

using Clock = std::chrono::steady_clock;

// The chart of a release record: what the service reads of it is the name, the version and the
// description that holds the deployment metadata block.
std::shared_ptr<zarn::helm::Chart> ReleaseChart(const nlohmann::json& entry) {
  auto c = std::make_shared<zarn::helm::Chart>();
  c->metadata.api_version = "v2";
  c->metadata.name = entry.at("chart").get<std::string>();
  c->metadata.version = entry.at("version").get<std::string>();
  c->metadata.description = entry.at("description").get<std::string>();
  c->metadata.app_version = "1.0";
  c->templates = {
      {"templates/deployment.yaml",
       "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: {{ .Release.Name }}\nspec:\n"
       "  replicas: {{ .Values.replicas }}\n  template:\n    spec:\n      containers:\n"
       "      - name: app\n        image: \"{{ .Values.image.repository }}:{{ .Chart.Version "
       "}}\"\n"},
      {"templates/service.yaml",
       "apiVersion: v1\nkind: Service\nmetadata:\n  name: {{ .Release.Name }}\nspec:\n"
       "  ports:\n  - port: 80\n"}};
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s KUBECONFIG RELEASES_JSON [REVISIONS]\n", argv[0]);
    return 2;
  }
  int revisions = argc > 3 ? std::stoi(argv[3]) : 1;
  std::ifstream in(argv[2]);
  nlohmann::json entries = nlohmann::json::parse(in, nullptr, false);
  if (!entries.is_array()) {
    std::fprintf(stderr, "%s: not a JSON list\n", argv[2]);
    return 1;
  }

  zarn::kube::LoadOptions options;
  options.explicit_path = argv[1];
  auto config = zarn::kube::LoadRestConfig(options);
  if (!config) {
    std::fprintf(stderr, "kubeconfig: %s\n", config.error().Text().c_str());
    return 1;
  }
  auto client = zarn::kube::Client::FromConfig(*config);

  auto start = Clock::now();
  std::set<std::string> namespaces;
  for (const auto& entry : entries) namespaces.insert(entry.at("namespace").get<std::string>());
  for (const std::string& ns : namespaces) {
    if (ns == "default") continue;
    auto made =
        client->Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
    if (!made) {
      std::fprintf(stderr, "namespace %s: %s\n", ns.c_str(), made.error().Text().c_str());
      return 1;
    }
  }

  int records = 0;
  for (const auto& entry : entries) {
    const std::string ns = entry.at("namespace").get<std::string>();
    zarn::helm::Storage store(std::make_unique<zarn::helm::KubeDriver>(
        zarn::helm::KubeDriver::Kind::kSecret, client.get(), ns));
    auto chart = ReleaseChart(entry);
    for (int v = 1; v <= revisions; ++v) {
      zarn::helm::Release r;
      r.name = entry.at("release").get<std::string>();
      r.namespace_name = ns;
      r.version = v;
      r.chart = chart;
      r.manifest =
          "---\n# Source: " + chart->metadata.name +
          "/templates/service.yaml\napiVersion: v1\nkind: Service\nmetadata:\n  name: " + r.name +
          "\nspec:\n  ports:\n  - port: 80\n";
      r.info.emplace();
      r.info->status = v == revisions ? zarn::helm::kStatusDeployed : zarn::helm::kStatusSuperseded;
      r.info->first_deployed = zarn::golang::MakeDate(2024, 1, 1, 0, 0, 0, 0, nullptr);
      r.info->last_deployed = zarn::golang::MakeDate(2024, 1, 1, 0, v, 0, 0, nullptr);
      r.info->description = v == 1 ? "Install complete" : "Upgrade complete";
      if (auto ok = store.Create(r); !ok) {
        std::fprintf(stderr, "release %s: %s\n", r.name.c_str(), ok.error().Text().c_str());
        return 1;
      }
      ++records;
    }
  }
  std::printf("seeded %zu releases (%d records) in %zu namespaces in %.0f ms\n", entries.size(),
              records, namespaces.size(),
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  return 0;
}
