/*
 * Serves the index route: Routes binds the path to GetIndex, which encodes the service's text as
 * JSON and returns the status with an empty error.
 */
#include "deployment/api/api_default.h"

#include "deployment/api/response.h"

namespace zarn::deployment {

bool DefaultApiController::EnableLogger(std::string_view) const { return false; }

deployment::Routes DefaultApiController::Routes() const {
  // The handler captures this, so the controller must outlive the routes it hands out.
  return {NewRoute("GetIndex", "GET",
                   [this](http::ResponseWriter& w, http::Request& r) { return GetIndex(w, r); })};
}

std::pair<int, zarn::Error> DefaultApiController::GetIndex(http::ResponseWriter& w,
                                                           http::Request&) const {
  return {EncodeJSONResponse(w, service_.GetIndex()), {}};
}

std::unique_ptr<DefaultApiController> NewDefaultApiController(const DefaultApiService& service) {
  return std::make_unique<DefaultApiController>(service);
}

}  // namespace zarn::deployment
