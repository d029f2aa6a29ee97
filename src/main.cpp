// The deployment service: serves the REST API until the listener fails.

#include <memory>

#include "base/log.h"
#include "deployment/api/api_default.h"
#include "deployment/api/api_helm.h"
#include "deployment/api/routers.h"
#include "deployment/service/helm_api_service.h"
#include "deployment/settings/env_settings.h"
#include "platform/http/server.h"

// Wires each service to its controller, hands both controllers to one router and serves requests
// through it. The locals are destroyed in reverse order, so the router goes before the controllers
// and the controllers before their services; keep the declarations in this order. The exit status
// is 1 however serving ends.
int main() {
  using namespace zarn::deployment;
  zarn::log::Print("Server started");

  DefaultApiService default_service;
  auto default_controller = NewDefaultApiController(default_service);
  std::unique_ptr<HelmApiService> helm_service = NewHelmApiService();
  auto helm_controller = NewHelmApiController(*helm_service);
  std::unique_ptr<zarn::http::Router> router =
      NewRouter({default_controller.get(), helm_controller.get()});

  auto served = zarn::http::ListenAndServe(
      GetListenAddress(),
      [&router](zarn::http::ResponseWriter& w, zarn::http::Request& r) { router->Serve(w, r); });
  if (!served) zarn::log::Print(served.error().Text());
  return 1;
}
