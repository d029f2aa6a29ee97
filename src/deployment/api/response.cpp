/*
 * Writes JSON responses and maps URIs back to the form a client behind a proxy used. On the error
 * path, the status comes from the error, NewErrorDescription flattens its messages into an
 * ErrorDescription, and WriteJSON defines the object's keys. The functions return the status they
 * send, so handlers can pass it on.
 */
#include "deployment/api/response.h"

#include "deployment/api/routers.h"

namespace zarn::deployment {

void WriteJSON(json::Writer& w, const ErrorDescription& d) {
  w.BeginObject();
  w.Key("summary");
  w.String(d.summary);
  w.Key("error");
  w.String(d.error);
  // The optional keys are left out when empty, while summary and error are written even if blank.
  if (!d.details.empty()) {
    w.Key("details");
    w.String(d.details);
  }
  if (!d.details_format.empty()) {
    w.Key("detailsFormat");
    w.String(d.details_format);
  }
  if (!d.internal_details.empty()) {
    w.Key("internalDetails");
    w.String(d.internal_details);
  }
  w.EndObject();
}

ErrorDescription NewErrorDescription(const zarn::Error& err) {
  ErrorDescription d;
  if (err.IsNull()) return d;
  d.summary = GetMessage(err);
  if (d.summary.empty()) d.summary = "an error occurred";
  std::vector<std::string> messages = GetMessages(err);
  // An error without messages still gets one entry, so error and details repeat the summary.
  if (messages.empty()) messages.push_back(d.summary);
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) d.error += ": ";
    d.error += messages[i];
  }
  json::Writer details;
  // The list is encoded as JSON text inside a string field: messages a and b give error "a: b" and
  // details ["a","b"], with detailsFormat telling the client to parse it.
  details.StringList(messages);
  if (details.ok()) {
    d.details = details.Take();
    d.details_format = "json";
  }
  return d;
}

int WriteJSONResponse(int status, http::ResponseWriter& w, const json::Writer& body) {
  w.header().Set("Content-Type", "application/json; charset=UTF-8");
  // Headers must be set before this call, which starts the response. If the writer failed, the
  // status goes out without a body.
  w.WriteHeader(status);
  if (body.ok()) {
    std::string text = body.str();
    text.push_back('\n');
    w.Write(text);
  }
  return status;
}

std::pair<int, zarn::Error> EncodeJSONResponseError(http::ResponseWriter& w,
                                                    const zarn::Error& err) {
  int status = GetHTTPStatus(err);
  // 0 means the error carries no status of its own.
  if (status == 0) status = 500;
  EncodeJSONResponseStatus(status, w, NewErrorDescription(err));
  return {status, err};
}

int WriteNoContent(http::ResponseWriter& w) {
  w.WriteHeader(204);
  return 204;
}

std::string ProxyResponseURI(const http::Request& r, std::string_view request_uri,
                             std::string_view response_uri) {
  std::string proxied = r.headers().Get("X-Original-Uri");
  std::string_view original = proxied.empty() ? request_uri : std::string_view(proxied);
  // Strips the common ending to find what the proxy changed. For request "/api/v2/x" and original
  // "/proxy/api/v2/x" the prefixes are "" and "/proxy", so response "/api/v2/y" becomes
  // "/proxy/api/v2/y".
  size_t common = 0;
  while (common < request_uri.size() && common < original.size() &&
         request_uri[request_uri.size() - 1 - common] == original[original.size() - 1 - common]) {
    ++common;
  }
  std::string_view prefix = request_uri.substr(0, request_uri.size() - common);
  std::string_view proxy_prefix = original.substr(0, original.size() - common);
  // A response outside the rewritten prefix has no known outer form and is returned unchanged.
  if (!response_uri.starts_with(prefix)) return std::string(response_uri);
  return std::string(proxy_prefix) + std::string(response_uri.substr(prefix.size()));
}

std::string responseRouteURL(const http::Request& r, std::string_view request_route,
                             std::string_view response_route) {
  return ProxyResponseURI(r, RouteURL(request_route), RouteURL(response_route));
}

}  // namespace zarn::deployment
