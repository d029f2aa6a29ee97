#pragma once

#include <memory>
#include <string_view>

#include "deployment/api/routers.h"
#include "deployment/service/helm_api_service.h"

namespace zarn::deployment {

// The Helm routes: each handler turns one request into one call of the service object. The
// two routes that clients poll during a deploy (its status and its display messages) are not
// logged.
class HelmApiController : public Router {
 public:
  explicit HelmApiController(HelmApiService& service) : service_(service) {}

  bool EnableLogger(std::string_view name) const override;
  // One row per route, built with NewRoute so that the patterns are those of routeURLs.
  deployment::Routes Routes() const override;

  HelmApiService& service() const { return service_; }

 private:
  HelmApiService& service_;
};

// The service object must outlive the controller.
std::unique_ptr<HelmApiController> NewHelmApiController(HelmApiService& service);

}  // namespace zarn::deployment
