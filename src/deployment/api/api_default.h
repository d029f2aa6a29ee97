#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "deployment/api/routers.h"

namespace zarn::deployment {

// The stateless service behind the index route.
class DefaultApiService {
 public:
  std::string GetIndex() const { return "index"; }
};

// The index route GET /api/v2/ ("GetIndex"), never logged.
class DefaultApiController : public Router {
 public:
  explicit DefaultApiController(const DefaultApiService& service) : service_(service) {}

  bool EnableLogger(std::string_view name) const override;
  deployment::Routes Routes() const override;

  // Answers the JSON string "index".
  std::pair<int, zarn::Error> GetIndex(http::ResponseWriter& w, http::Request& r) const;

 private:
  const DefaultApiService& service_;
};

// The service must outlive the controller.
std::unique_ptr<DefaultApiController> NewDefaultApiController(const DefaultApiService& service);

}  // namespace zarn::deployment
