// Client throughput against an API server named by a kubeconfig:
//   seed N    create N ConfigMaps labelled bench=list in namespace kube-bench-list (setup)
//   list R    list ConfigMaps in all namespaces with labelSelector bench=list, R times
//   create N  create N ConfigMaps one by one in namespace kube-bench-create
// Prints one line per phase: "<phase> <objects> objects in <seconds> s: <objects/s> objects/s".
//
//   kube_list_bench KUBECONFIG CONTEXT seed|list|create COUNT

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/kube/client.h"
#include "platform/kube/kubeconfig.h"

using namespace zarn::kube;
using nlohmann::json;

namespace {

int Fail(const std::string& what, const zarn::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Text().c_str());
  return 1;
}

json ConfigMap(const std::string& ns, const std::string& name, const std::string& label) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"labels", {{"bench", label}}}}},
          {"data", {{"key", "value of " + name}}}};
}

int EnsureNamespace(Client& client, const std::string& ns) {
  auto r =
      client.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
  if (!r && !IsStatus(r.error(), StatusReason::kAlreadyExists)) return Fail("namespace", r.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s KUBECONFIG CONTEXT seed|list|create COUNT\n", argv[0]);
    return 2;
  }
  std::string phase = argv[3];
  long count = std::atol(argv[4]);
  auto config = LoadRestConfig({.explicit_path = argv[1], .context = argv[2]});
  if (!config) return Fail("kubeconfig", config.error());
  auto client = Client::FromConfig(*config);

  auto start = std::chrono::steady_clock::now();
  long objects = 0;
  if (phase == "seed" || phase == "create") {
    std::string ns = phase == "seed" ? "kube-bench-list" : "kube-bench-create";
    if (int rc = EnsureNamespace(*client, ns); rc != 0) return rc;
    start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
      auto r = client->Create(
          ConfigMap(ns, "cm-" + std::to_string(i), phase == "seed" ? "list" : "create"));
      if (!r) return Fail("create", r.error());
      ++objects;
    }
  } else if (phase == "list") {
    for (long i = 0; i < count; ++i) {
      auto items =
          client->List("v1", "ConfigMap", {.all_namespaces = true, .label_selector = "bench=list"});
      if (!items) return Fail("list", items.error());
      objects += static_cast<long>(items->size());
    }
  } else {
    std::fprintf(stderr, "unknown phase %s\n", phase.c_str());
    return 2;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %ld objects in %.3f s: %.0f objects/s\n", phase.c_str(), objects, seconds,
              objects / seconds);
  return 0;
}
