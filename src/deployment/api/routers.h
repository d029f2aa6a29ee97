#pragma once

// The REST frame of the service: route tables of the controllers, the router built from them,
// and the request log.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/router.h"

namespace zarn::deployment {

// A route handler. It writes the whole answer itself and returns the status it wrote and the
// error that caused a failure answer (null on success); both only feed the request log.
using HandlerFunc =
    std::function<std::pair<int, zarn::Error>(http::ResponseWriter& w, http::Request& r)>;

struct Route {
  std::string name;     // unique over the service; names the route in the log and routeURLs
  std::string method;   // upper case
  std::string pattern;  // path template, variables as "{name}"
  HandlerFunc handler_func;
};

using Routes = std::vector<Route>;

// What every controller offers the router.
class Router {
 public:
  virtual ~Router() = default;
  // Whether requests on the named route are written to the request log.
  virtual bool EnableLogger(std::string_view name) const = 0;
  // The controller's routes, in registration order.
  virtual deployment::Routes Routes() const = 0;
};

// Builds the HTTP router from the controllers' routes, in the order given, each handler wrapped
// by Logger when its controller asks for it. Unmatched requests get the router's plain 404/405
// answers, never logged. The controllers must outlive the router. A malformed route table is a
// programming error: it is logged and the process stops.
std::unique_ptr<http::Router> NewRouter(const std::vector<const Router*>& routers);

// Wraps a handler with the request log: after `inner` has answered, one line
// "<method> <request URI> <route name> <elapsed> <status> Error: <error text or <nil>>".
// Returns inner's status and error unchanged.
deployment::HandlerFunc Logger(deployment::HandlerFunc inner, std::string name);

// Route name -> path pattern of every route of the service. Read-only.
const std::map<std::string, std::string, std::less<>>& routeURLs();
// The pattern of a route name. An unknown name is a programming error: the process stops with
// "Invalid route name: <name>".
const std::string& RouteURL(std::string_view name);
// A route row with the pattern that routeURLs holds for `name`.
Route NewRoute(std::string_view name, std::string method, deployment::HandlerFunc handler);

}  // namespace zarn::deployment
