#pragma once

// The service object behind the Helm controller. It owns the state that the service's
// operations share and serialises them on one lock; the operations arrive with the subsystems
// that implement them.

#include <memory>
#include <mutex>

namespace zarn::deployment {

class HelmApiService {
 public:
  HelmApiService() = default;
  HelmApiService(const HelmApiService&) = delete;
  HelmApiService& operator=(const HelmApiService&) = delete;

 private:
  std::mutex mux;
};

// Creates the service object.
std::unique_ptr<HelmApiService> NewHelmApiService();

}  // namespace zarn::deployment
