/*
 * Tests how answers are written: an error chain becomes a status and a JSON body, values become
 * one line of JSON, and the address in an answer is rebuilt for a caller behind a proxy. The
 * functions write into a ResponseRecorder, so no server is needed and status, headers and body can
 * be read back. In the error cases the client sees the messages put on the chain, while the text
 * of a plain cause and internal details stay in Text().
 */
#include "deployment/api/response.h"

#include <gtest/gtest.h>

#include "platform/http/response_recorder.h"

namespace zarn::deployment {
namespace {

TEST(ResponseTest, ErrorAnswersFromErrorChains) {
  // Carries no message of its own, so its text must not show up in any of the expected bodies.
  Error cause = PlainError("dial tcp 10.0.0.1:443: connection refused");
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string body;
  };
  // The summary is the outermost message, error joins the messages with ": ", and details is a
  // JSON array encoded again as a string. Messages A around B thus give "A", "A: B" and ["A","B"].
  // The outermost status counts, even beneath a message, so 429 around 404 answers 429; with no
  // status it is 500. A chain without a message falls back to "an error occurred", and a null
  // error gives empty texts without details.
  std::vector<Case> cases = {
      {"status inside a message", Wrap(WithStatusBadRequest(cause), "A"), 400,
       R"({"summary":"A","error":"A","details":"[\"A\"]","detailsFormat":"json"})"},
      {"two messages, outermost first", Wrap(Wrap(cause, "B"), "A"), 500,
       R"({"summary":"A","error":"A: B","details":"[\"A\",\"B\"]","detailsFormat":"json"})"},
      {"outer status hides inner", WithHTTPStatus(WithStatusNotFound(New("gone")), 429), 429,
       R"({"summary":"gone","error":"gone","details":"[\"gone\"]","detailsFormat":"json"})"},
      {"wait time-out under a step message",
       WrapErrUI(ErrWaitTimeout(), "failed to install a chart"), 500,
       R"({"summary":"failed to install a chart","error":"failed to install a chart: timed out waiting for the condition","details":"[\"failed to install a chart\",\"timed out waiting for the condition\"]","detailsFormat":"json"})"},
      {"bare library error", cause, 500,
       R"({"summary":"an error occurred","error":"an error occurred","details":"[\"an error occurred\"]","detailsFormat":"json"})"},
      {"internal details stay out",
       WithStatusNotFound(WithInternal(New("helm release not found"), "secret-release")), 404,
       R"({"summary":"helm release not found","error":"helm release not found","details":"[\"helm release not found\"]","detailsFormat":"json"})"},
      {"html characters escaped", New("a <b> & c"), 500,
       R"({"summary":"a \u003cb\u003e \u0026 c","error":"a \u003cb\u003e \u0026 c","details":"[\"a \\u003cb\\u003e \\u0026 c\"]","detailsFormat":"json"})"},
      {"null error", Error(), 500, R"({"summary":"","error":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::ResponseRecorder w;
    auto [status, err] = EncodeJSONResponseError(w, c.err);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(w.status(), c.status);
    // The error comes back beside the status so that the caller can still log it in full. A null
    // error is compared through IsNull.
    EXPECT_TRUE(err.Is(c.err) || (err.IsNull() && c.err.IsNull()));
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(w.body(), c.body + "\n");
  }
  // The log keeps the full text.
  EXPECT_EQ(Wrap(Wrap(cause, "B"), "A").Text(), "A: B: dial tcp 10.0.0.1:443: connection refused");
  // Wrapping no error gives no error, so a caller may wrap a result without testing it first.
  EXPECT_TRUE(WrapErrUI(Error(), "failed to install a chart").IsNull());
}

TEST(ResponseTest, ValuesAndNoContent) {
  http::ResponseRecorder index;
  EXPECT_EQ(EncodeJSONResponse(index, "index"), 200);
  EXPECT_EQ(index.body(), "\"index\"\n");

  http::ResponseRecorder lists;
  // An absent list is written as null and an empty one as [], so a client can tell the two apart.
  std::optional<std::vector<std::string>> absent;
  EncodeJSONResponseStatus(202, lists,
                           std::vector<std::optional<std::vector<std::string>>>{
                               absent, std::vector<std::string>{}, {{"a"}}});
  EXPECT_EQ(lists.status(), 202);
  EXPECT_EQ(lists.body(), "[null,[],[\"a\"]]\n");

  http::ResponseRecorder none;
  // An answer without a body carries no Content-Type either.
  EXPECT_EQ(WriteNoContent(none), 204);
  EXPECT_EQ(none.status(), 204);
  EXPECT_EQ(none.body(), "");
  EXPECT_FALSE(none.headers().Has("Content-Type"));
}

TEST(ResponseTest, ProxyResponseURI) {
  const std::string request_uri = "/api/v2/helm/cluster/staging/operations/deploy";
  const std::string status_uri = "/api/v2/helm/cluster/staging/operations/deploy/status";
  struct Case {
    std::string name;
    std::vector<std::string> header;  // values of X-Original-Uri
    std::string request_uri;
    std::string response_uri;
    std::string want;
  };
  // The results agree with one rule: strip the longest common ending from the header and the
  // request URI, then replace what is left of the request URI by what is left of the header at the
  // start of the response URI. With "/deployment" in front, "" becomes "/deployment"; with
  // "/api/v2" stripped by the proxy, "/api/v2" becomes "". If the response URI does not start with
  // the part to replace, it stays as it is, like "/other" for the header "/deploy". Only the first
  // header value counts, and an empty one means no proxy.
  std::vector<Case> cases = {
      {"no header", {}, request_uri, status_uri, status_uri},
      {"empty header", {""}, request_uri, status_uri, status_uri},
      {"empty first value",
       {"", "/x/api/v2/helm/cluster/staging/operations/deploy"},
       request_uri,
       status_uri,
       status_uri},
      {"same URI", {request_uri}, request_uri, status_uri, status_uri},
      {"extra leading path",
       {"/deployment" + request_uri},
       request_uri,
       status_uri,
       "/deployment" + status_uri},
      {"proxy strips a prefix",
       {"/helm/cluster/staging/operations/deploy"},
       request_uri,
       status_uri,
       "/helm/cluster/staging/operations/deploy/status"},
      {"no common suffix", {"/svc/deploy?x=1"}, request_uri, status_uri, "/svc/deploy?x=1/status"},
      {"response outside the prefix", {"/deploy"}, request_uri, "/other", "/other"},
      {"prefix put in front of every response",
       {"/p" + request_uri},
       request_uri,
       "/other",
       "/p/other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers headers;
    // Added in lower case here and in mixed case further down; both spellings must be found.
    for (const auto& v : c.header) headers.Add("x-original-uri", v);
    auto r = http::Request::Make("POST", c.request_uri, headers, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(ProxyResponseURI(**r, c.request_uri, c.response_uri), c.want);
  }
  http::Headers proxied;
  proxied.Add("X-Original-Uri", "/deployment" + request_uri);
  auto r = http::Request::Make("POST", request_uri, proxied, nullptr);
  // Takes the names of the served route and of the route to point at, and must give the same
  // address as the call with explicit URIs.
  EXPECT_EQ(responseRouteURL(**r, "HelmClusterStagingDeploy", "HelmClusterStagingDeployGetStatus"),
            "/deployment" + status_uri);
}

}  // namespace
}  // namespace zarn::deployment
