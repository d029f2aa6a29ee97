// An install in a process of its own, for tests that kill it half-way:
//   helm_action_child KUBECONFIG CHART_DIR RELEASE
// Installs into "default" with the Secret storage; exits 0 on success, 1 with the error.

#include <cstdio>

#include "platform/helm/action/action.h"
#include "platform/helm/chart/chart_loader.h"
#include "platform/helm/storage/storage_driver.h"
#include "platform/kube/client.h"
#include "platform/kube/kubeconfig.h"

int main(int argc, char** argv) {
  using namespace zarn;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s KUBECONFIG CHART_DIR RELEASE\n", argv[0]);
    return 2;
  }
  kube::LoadOptions options;
  options.explicit_path = argv[1];
  auto config = kube::LoadRestConfig(options);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().Text().c_str());
    return 1;
  }
  auto client = kube::Client::FromConfig(*config);
  helm::Storage storage(
      std::make_unique<helm::KubeDriver>(helm::KubeDriver::Kind::kSecret, client.get(), "default"));
  auto chart = helm::Load(argv[2]);
  if (!chart) {
    std::fprintf(stderr, "%s\n", chart.error().Text().c_str());
    return 1;
  }
  helm::ActionConfig cfg;
  cfg.client = client.get();
  cfg.releases = &storage;
  cfg.poll_interval = std::chrono::milliseconds(50);
  helm::InstallOptions o;
  o.release_name = argv[3];
  auto rel = helm::Install(cfg, **chart, value::Value(), o);
  if (!rel) {
    std::fprintf(stderr, "%s\n", rel.error().Text().c_str());
    return 1;
  }
  return 0;
}
