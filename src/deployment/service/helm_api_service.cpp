#include "deployment/service/helm_api_service.h"

namespace zarn::deployment {

std::unique_ptr<HelmApiService> NewHelmApiService() { return std::make_unique<HelmApiService>(); }

}  // namespace zarn::deployment
