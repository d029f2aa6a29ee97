#include "deployment/api/api_helm.h"

namespace zarn::deployment {

bool HelmApiController::EnableLogger(std::string_view name) const {
  return name != "HelmClusterStagingDeployGetStatus" &&
         name != "HelmClusterStagingDeployDisplayMessagesGet";
}

deployment::Routes HelmApiController::Routes() const {
  // The handlers arrive with the service operations they call.
  return {};
}

std::unique_ptr<HelmApiController> NewHelmApiController(HelmApiService& service) {
  return std::make_unique<HelmApiController>(service);
}

}  // namespace zarn::deployment
