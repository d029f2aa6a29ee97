// Install and upgrade of a 40-object chart against an API server (the kube emulator started by
// run.sh), each N times: milliseconds per install, upgrade and uninstall, and the API requests
// each one sends, counted at the transport.
//
//   install_bench KUBECONFIG [N]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/helm/action/action.h"
#include "platform/helm/chart/chart_loader.h"
#include "platform/helm/storage/storage_driver.h"
#include "platform/kube/client.h"
#include "platform/kube/kubeconfig.h"

namespace {

using namespace zarn;

// Sits between the client and the real transport, so a request is counted just where it leaves the
// client. The count goes up before the call is passed on, so a request that fails is counted too.
class CountingTransport : public kube::Transport {
 public:
  explicit CountingTransport(std::shared_ptr<kube::Transport> inner) : inner_(std::move(inner)) {}
  Result<kube::HttpResponse> Do(const kube::HttpRequest& request) override {
    ++count;
    return inner_->Do(request);
  }
  // Atomic so that Do may run on several threads at once. It is not reset between steps; timed()
  // takes the difference of two readings.
  std::atomic<long> count{0};

 private:
  std::shared_ptr<kube::Transport> inner_;
};

// The temporary stream is closed at the end of its statement, so the data is on file before the
// loader opens it.
void Write(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << data;
}

// 40 objects: 10 each of ConfigMap, Secret, Service and Deployment, one template per kind.
std::string MakeChart() {
  // The process id in the folder name keeps two runs on one machine from writing into each other's
  // chart.
  auto root =
      std::filesystem::temp_directory_path() / ("install-bench-" + std::to_string(getpid()));
  Write(root / "Chart.yaml", "apiVersion: v2\nname: bench\nversion: 1.0.0\n");
  Write(root / "values.yaml", "count: 10\nimage: nginx:1.25\nrevision: a\n");
  // Inside range the dot is the current item, so the release and the values are reached through $.
  // With count 10, until yields 0 to 9, and each pass opens its own YAML document with "---".
  Write(root / "templates/configmaps.yaml",
        "{{- range $i := until (int .Values.count) }}\n---\napiVersion: v1\nkind: ConfigMap\n"
        "metadata:\n  name: {{ $.Release.Name }}-cm-{{ $i }}\ndata:\n  index: \"{{ $i }}\"\n"
        "  revision: {{ $.Values.revision }}\n{{- end }}\n");
  // The password holds the revision, so an upgrade from a to b changes each Secret: number 3 goes
  // from "a-3" to "b-3".
  Write(root / "templates/secrets.yaml",
        "{{- range $i := until (int .Values.count) }}\n---\napiVersion: v1\nkind: Secret\n"
        "metadata:\n  name: {{ $.Release.Name }}-secret-{{ $i }}\nstringData:\n"
        "  password: {{ printf \"%s-%d\" $.Values.revision $i | quote }}\n{{- end }}\n");
  // Neither revision nor image appears here, so the Services render the same before and after the
  // upgrade.
  Write(root / "templates/services.yaml",
        "{{- range $i := until (int .Values.count) }}\n---\napiVersion: v1\nkind: Service\n"
        "metadata:\n  name: {{ $.Release.Name }}-svc-{{ $i }}\nspec:\n"
        "  selector: {app: {{ $.Release.Name }}-{{ $i }}}\n  ports: [{port: 80}]\n{{- end }}\n");
  // Image and revision both sit in the pod template, so the upgrade changes the pod spec as well
  // as its annotations.
  Write(root / "templates/deployments.yaml",
        "{{- range $i := until (int .Values.count) }}\n---\napiVersion: apps/v1\nkind: Deployment\n"
        "metadata:\n  name: {{ $.Release.Name }}-web-{{ $i }}\nspec:\n  replicas: 1\n"
        "  selector: {matchLabels: {app: {{ $.Release.Name }}-{{ $i }}}}\n  template:\n"
        "    metadata:\n      labels: {app: {{ $.Release.Name }}-{{ $i }}}\n"
        "      annotations: {revision: {{ $.Values.revision }}}\n"
        "    spec:\n      containers: [{name: web, image: {{ $.Values.image }}}]\n{{- end }}\n");
  return root.string();
}

struct Series {
  std::vector<double> ms;
  std::vector<long> requests;
  void Print(const char* what) const {
    // Sorts a copy, since Print is const and ms keeps the order of the runs.
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    double mean = std::accumulate(s.begin(), s.end(), 0.0) / s.size();
    // Integer division: the mean request count is cut to a whole number. In the line below,
    // s[s.size() / 2] is the upper of the two middle values when the count is even, so 20 samples
    // give the eleventh smallest.
    long req = std::accumulate(requests.begin(), requests.end(), 0L) / long(requests.size());
    std::printf(
        "%-10s n=%zu  mean %.1f ms  median %.1f ms  min %.1f ms  max %.1f ms  requests %ld\n", what,
        s.size(), mean, s[s.size() / 2], s.front(), s.back(), req);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s KUBECONFIG [N]\n", argv[0]);
    return 2;
  }
  int n = argc > 2 ? std::atoi(argv[2]) : 20;
  kube::LoadOptions options;
  options.explicit_path = argv[1];
  auto config = kube::LoadRestConfig(options);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().Text().c_str());
    return 1;
  }
  // Held here as well as by the client, because timed() reads the count from it.
  auto counter =
      std::make_shared<CountingTransport>(std::make_shared<kube::CurlTransport>(*config));
  kube::Client client(counter, "default");
  // The release records go through the same client, so reading and writing them counts towards the
  // requests of each step.
  helm::Storage storage(
      std::make_unique<helm::KubeDriver>(helm::KubeDriver::Kind::kSecret, &client, "default"));
  std::string dir = MakeChart();
  auto chart = helm::Load(dir);
  // The chart is in memory by now, so the folder goes before the result is checked and a failed
  // load leaves nothing behind.
  std::filesystem::remove_all(dir);
  if (!chart) {
    std::fprintf(stderr, "%s\n", chart.error().Text().c_str());
    return 1;
  }
  helm::ActionConfig cfg;
  cfg.client = &client;
  cfg.releases = &storage;
  cfg.poll_interval = std::chrono::milliseconds(100);

  // Overrides only revision and image. The count stays at the chart's 10, so the upgrade meets the
  // same 40 objects, of which the 10 Services are unchanged.
  value::Value upgrade_values = value::Value::NewMap();
  upgrade_values.AsMap()->items["revision"] = value::Value(std::string("b"));
  upgrade_values.AsMap()->items["image"] = value::Value(std::string("nginx:1.26"));

  Series install, upgrade, uninstall;
  // Runs one step and records its time and request count. The counter is read outside the timed
  // span. A failed step is recorded too, but main then returns before anything is printed.
  auto timed = [&](Series& series, auto&& step) {
    long before = counter->count;
    auto t0 = std::chrono::steady_clock::now();
    bool ok = step();
    series.ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    series.requests.push_back(counter->count - before);
    return ok;
  };
  for (int i = 0; i < n; ++i) {
    std::string name = "bench-" + std::to_string(i);
    // The empty value leaves the chart's defaults in force, so each release starts at revision a.
    bool ok = timed(install, [&] {
      helm::InstallOptions o;
      o.release_name = name;
      auto r = helm::Install(cfg, **chart, value::Value(), o);
      if (!r) std::fprintf(stderr, "install %s: %s\n", name.c_str(), r.error().Text().c_str());
      return r.has_value();
    });
    // The && stops the round at the first failure: without an installed release there is nothing
    // to upgrade or uninstall.
    ok = ok && timed(upgrade, [&] {
           auto r = helm::Upgrade(cfg, name, **chart, upgrade_values, {});
           if (!r) std::fprintf(stderr, "upgrade %s: %s\n", name.c_str(), r.error().Text().c_str());
           return r.has_value();
         });
    ok = ok && timed(uninstall, [&] {
           auto r = helm::Uninstall(cfg, name, {});
           if (!r)
             std::fprintf(stderr, "uninstall %s: %s\n", name.c_str(), r.error().Text().c_str());
           return r.has_value();
         });
    if (!ok) return 1;
  }
  std::printf(
      "chart: 40 objects (10 ConfigMaps, Secrets, Services, Deployments), no hooks, no wait\n");
  install.Print("install");
  upgrade.Print("upgrade");
  uninstall.Print("uninstall");
  return 0;
}
