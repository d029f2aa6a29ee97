#include "deployment/api/response.h"

#include "deployment/api/routers.h"

namespace zarn::deployment {

void WriteJSON(json::Writer& w, const ErrorDescription& d) {
  w.BeginObject();
  w.Key("summary");
  w.String(d.Summary);
  w.Key("error");
  w.String(d.Error);
  if (!d.Details.empty()) {
    w.Key("details");
    w.String(d.Details);
  }
  if (!d.DetailsFormat.empty()) {
    w.Key("detailsFormat");
    w.String(d.DetailsFormat);
  }
  if (!d.InternalDetails.empty()) {
    w.Key("internalDetails");
    w.String(d.InternalDetails);
  }
  w.EndObject();
}

ErrorDescription NewErrorDescription(const zarn::Error& err) {
  ErrorDescription d;
  if (err.IsNull()) return d;
  d.Summary = GetMessage(err);
  if (d.Summary.empty()) d.Summary = "an error occurred";
  std::vector<std::string> messages = GetMessages(err);
  if (messages.empty()) messages.push_back(d.Summary);
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) d.Error += ": ";
    d.Error += messages[i];
  }
  json::Writer details;
  details.StringList(messages);
  if (details.ok()) {
    d.Details = details.Take();
    d.DetailsFormat = "json";
  }
  return d;
}

int WriteJSONResponse(int status, http::ResponseWriter& w, const json::Writer& body) {
  w.header().Set("Content-Type", "application/json; charset=UTF-8");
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
  size_t common = 0;
  while (common < request_uri.size() && common < original.size() &&
         request_uri[request_uri.size() - 1 - common] == original[original.size() - 1 - common]) {
    ++common;
  }
  std::string_view prefix = request_uri.substr(0, request_uri.size() - common);
  std::string_view proxy_prefix = original.substr(0, original.size() - common);
  if (!response_uri.starts_with(prefix)) return std::string(response_uri);
  return std::string(proxy_prefix) + std::string(response_uri.substr(prefix.size()));
}

std::string responseRouteURL(const http::Request& r, std::string_view request_route,
                             std::string_view response_route) {
  return ProxyResponseURI(r, routeURL(request_route), routeURL(response_route));
}

}  // namespace zarn::deployment
