#pragma once

// JSON answers of the REST API: the error body ErrorDescription, the writers every handler
// answers with, and the adjustment of URIs given to clients behind a path-rewriting proxy.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/writer.h"

namespace zarn::deployment {

// The JSON body of every error answer and the error of a finished deploy.
struct ErrorDescription {
  std::string summary;           // "summary", always written
  std::string error;             // "error", always written
  std::string details;           // "details", only when not empty
  std::string details_format;    // "detailsFormat", only when not empty
  std::string internal_details;  // "internalDetails", only when not empty; never filled
};

void WriteJSON(json::Writer& w, const ErrorDescription& d);

// The description of an error: its first user message as summary ("an error occurred" when it
// has none), all its user messages joined with ": " as error, and the same list as a JSON
// array text in details. A null error gives a description with all fields empty.
ErrorDescription NewErrorDescription(const zarn::Error& err);

// How values become JSON: strings, booleans, integers, optional values (absent is null) and
// vectors (empty is []) are built in; any other type T provides
// `void WriteJSON(json::Writer&, const T&)` in its own namespace.
namespace json_encode {
inline void Encode(json::Writer& w, std::string_view s) { w.String(s); }
inline void Encode(json::Writer& w, const std::string& s) { w.String(s); }
inline void Encode(json::Writer& w, const char* s) { w.String(s); }
inline void Encode(json::Writer& w, bool b) { w.Bool(b); }
inline void Encode(json::Writer& w, int i) { w.Int(i); }
inline void Encode(json::Writer& w, int64_t i) { w.Int(i); }
template <class T>
void Encode(json::Writer& w, const std::optional<T>& value);
template <class T>
void Encode(json::Writer& w, const std::vector<T>& values);
template <class T>
void Encode(json::Writer& w, const T& value);

template <class T>
void Encode(json::Writer& w, const std::optional<T>& value) {
  if (!value) {
    w.Null();
    return;
  }
  Encode(w, *value);
}
template <class T>
void Encode(json::Writer& w, const std::vector<T>& values) {
  w.BeginArray();
  for (const auto& v : values) Encode(w, v);
  w.EndArray();
}
template <class T>
void Encode(json::Writer& w, const T& value) {
  WriteJSON(w, value);
}
}  // namespace json_encode

// Writes the header "Content-Type: application/json; charset=UTF-8", the status, and the JSON
// text of `body` followed by a newline. A writer in the failed state leaves the body empty (the
// status is already written). Returns the status.
int WriteJSONResponse(int status, http::ResponseWriter& w, const json::Writer& body);

template <class T>
int EncodeJSONResponseStatus(int status, http::ResponseWriter& w, const T& value) {
  json::Writer writer;
  json_encode::Encode(writer, value);
  return WriteJSONResponse(status, w, writer);
}

template <class T>
int EncodeJSONResponse(http::ResponseWriter& w, const T& value) {
  return EncodeJSONResponseStatus(200, w, value);
}

// Answers an error with its ErrorDescription and the status the error carries (500 when it
// carries none). Returns that status and the error unchanged, for the request log.
std::pair<int, zarn::Error> EncodeJSONResponseError(http::ResponseWriter& w,
                                                    const zarn::Error& err);

// 204 with no body and no content type.
int WriteNoContent(http::ResponseWriter& w);

// The URI to give a client for `response_uri` when the request arrived at `request_uri`,
// honouring a path-rewriting proxy that reports the original URI in "X-Original-Uri": the part
// of the request URI before the suffix it shares with the original URI is replaced by the
// original URI's part before it. Without the header (or with an empty one) the answer is
// response_uri.
std::string ProxyResponseURI(const http::Request& r, std::string_view request_uri,
                             std::string_view response_uri);

// ProxyResponseURI for two route names of routeURLs. Stops the process on an unknown name.
std::string responseRouteURL(const http::Request& r, std::string_view request_route,
                             std::string_view response_route);

}  // namespace zarn::deployment
