/*
 * Builds one HTTP router out of the controllers' route tables and adds the request log where a
 * controller wants it. Path patterns sit in one process-wide map keyed by route name; a row made
 * by NewRoute takes its pattern from there through RouteURL. NewRouter walks the controllers in
 * order, wraps the handlers to be logged and registers each row under its method and pattern. An
 * unknown route name, or a row the router refuses, is printed and aborts the process.
 */
#include "deployment/api/routers.h"

#include <chrono>
#include <cstdlib>

#include "base/log.h"
#include "platform/golang/time_duration.h"

namespace zarn::deployment {

const std::map<std::string, std::string, std::less<>>& routeURLs() {
  // Built on the first call, which C++ makes thread-safe for a local static, and not freed, so
  // references handed out by RouteURL stay valid until the process ends. Names are unique but
  // patterns may repeat: HelmClusterStagingAdd, HelmClusterStagingClear and HelmClusterStagingGet
  // share one path, so a path alone does not identify a route.
  static const auto* const urls = new std::map<std::string, std::string, std::less<>>{
      {"GetIndex", "/api/v2/"},
      {"HelmClusterGetUpgrades", "/api/v2/helm/cluster/operations/get-upgrades"},
      {"HelmClusterReleaseDelete", "/api/v2/helm/cluster/releases/{releaseName}/operations/delete"},
      {"HelmClusterReleaseDeleteDryRun",
       "/api/v2/helm/cluster/releases/{releaseName}/operations/delete-dry-run"},
      {"HelmClusterReleaseDeleteWithDependents",
       "/api/v2/helm/cluster/releases/{releaseName}/operations/delete-with-dependents"},
      {"HelmClusterReleasesGet", "/api/v2/helm/cluster/releases"},
      {"HelmClusterStagingAdd", "/api/v2/helm/cluster/staging"},
      {"HelmClusterStagingChartDelete", "/api/v2/helm/cluster/staging/charts/{id}"},
      {"HelmClusterStagingChartGet", "/api/v2/helm/cluster/staging/charts/{id}"},
      {"HelmClusterStagingClear", "/api/v2/helm/cluster/staging"},
      {"HelmClusterStagingDeploy", "/api/v2/helm/cluster/staging/operations/deploy"},
      {"HelmClusterStagingDeployGetStatus",
       "/api/v2/helm/cluster/staging/operations/deploy/status"},
      {"HelmClusterStagingDeployDisplayMessagesGet",
       "/api/v2/helm/cluster/staging/deploy/display-messages"},
      {"HelmClusterStagingDeployDisplayMessagesAdd",
       "/api/v2/helm/cluster/staging/deploy/display-messages"},
      {"HelmClusterStagingGet", "/api/v2/helm/cluster/staging"},
      {"HelmClusterStagingImageDelete", "/api/v2/helm/cluster/staging/images/{id}"},
      {"HelmClusterStagingImageGet", "/api/v2/helm/cluster/staging/images/{id}"},
      {"HelmContainerDaemonImagesGet", "/api/v2/helm/container/daemon/images"},
      {"HelmRepoChartGetDeployment", "/api/v2/helm/repo/charts/{chartName}/deployment"},
      {"HelmRepoChartGetDeploymentVersion",
       "/api/v2/helm/repo/charts/{chartName}/{chartVersion}/deployment"},
      {"HelmRepoChartsGetDeployment", "/api/v2/helm/repo/charts/operations/get-deployment"},
  };
  return *urls;
}

const std::string& RouteURL(std::string_view name) {
  const auto& urls = routeURLs();
  auto it = urls.find(name);
  if (it == urls.end()) {
    log::Print("Invalid route name: " + std::string(name));
    std::abort();
  }
  return it->second;
}

Route NewRoute(std::string_view name, std::string method, deployment::HandlerFunc handler) {
  return Route{std::string(name), std::move(method), RouteURL(name), std::move(handler)};
}

deployment::HandlerFunc Logger(deployment::HandlerFunc inner, std::string name) {
  // The wrapper owns both the inner handler and the name, so it does not depend on the route row
  // it was made from.
  return [inner = std::move(inner), name = std::move(name)](http::ResponseWriter& w,
                                                            http::Request& r) {
    // A steady clock keeps the elapsed time correct when the system time is adjusted during a
    // request.
    auto start = std::chrono::steady_clock::now();
    auto [status, err] = inner(w, r);
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    log::Printf("{} {} {} {} {} Error: {}", r.method(), r.target(), name,
                golang::DurationString(elapsed.count()), status, err.String());
    return std::pair<int, zarn::Error>(status, err);
  };
}

std::unique_ptr<http::Router> NewRouter(const std::vector<const Router*>& routers) {
  auto router = std::make_unique<http::Router>();
  for (const Router* controller : routers) {
    // Routes() returns a fresh vector that lives only for this loop, so the handler is copied out
    // of the row before it goes to the router.
    for (auto& route : controller->Routes()) {
      deployment::HandlerFunc handler = route.handler_func;
      // The controller is asked once, while the router is built; a later change of its answer has
      // no effect on routes already registered.
      if (controller->EnableLogger(route.name)) handler = Logger(std::move(handler), route.name);
      // The registered callback returns nothing, so the handler's status and error end here; a
      // Logger wrapper has already used them by then.
      auto added =
          router->Handle(route.method, route.pattern, route.name,
                         [handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
                           (void)handler(w, r);
                         });
      if (!added) {
        log::Print(added.error().Text());
        std::abort();
      }
    }
  }
  return router;
}

}  // namespace zarn::deployment
