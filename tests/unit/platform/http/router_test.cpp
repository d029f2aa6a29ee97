/*
 * Drives the router with a table of methods and targets, serving each into a recorder whose
 * status, body and headers are compared with the expected ones. The handlers write their route's
 * name and captured variables, so the body shows which route was chosen. Further tests cover
 * duplicate routes, refused patterns, and how Request splits and decodes a target before the
 * router sees it.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include "platform/http/response_recorder.h"

namespace zarn::http {
namespace {

// Routes shaped like the service's table: shared patterns, variables, a trailing-slash root.
Router MakeRouter() {
  Router router;
  auto add = [&](std::string method, std::string pattern, std::string name) {
    // The name is captured by value because the handler runs long after this call has returned.
    auto added = router.Handle(method, pattern, name, [name](ResponseWriter& w, Request& r) {
      std::string out = name;
      for (const auto& [k, v] : r.vars()) out += " " + k + "=" + v;
      w.Write(out);
    });
    // A failed ASSERT returns from the lambda only, so the remaining routes are still added.
    ASSERT_TRUE(added) << added.error().Text();
  };
  add("GET", "/api/v2/", "GetIndex");
  add("GET", "/api/v2/helm/cluster/releases", "ReleasesGet");
  add("POST", "/api/v2/helm/cluster/staging", "StagingAdd");
  add("DELETE", "/api/v2/helm/cluster/staging", "StagingClear");
  add("GET", "/api/v2/helm/cluster/staging", "StagingGet");
  add("DELETE", "/api/v2/helm/cluster/staging/charts/{id}", "ChartDelete");
  add("GET", "/api/v2/helm/cluster/staging/charts/{id}", "ChartGet");
  add("GET", "/api/v2/helm/repo/charts/{chartName}/deployment", "ChartDeployment");
  // Differs from the pattern above by one segment, so the number of segments decides between the
  // two.
  add("GET", "/api/v2/helm/repo/charts/{chartName}/{chartVersion}/deployment",
      "ChartDeploymentVersion");
  return router;
}

TEST(RouterTest, MatchRedirectAndRefuse) {
  Router router = MakeRouter();
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string location;  // for 301
    std::string body;
  };
  const std::string not_found = "404 page not found\n";
  // Paths are matched after decoding: "a%2Fb" becomes two segments, so the one-variable chart
  // route gives 404 while the name and version route takes a and b. Cleaning also sees decoded
  // text, so "charts/%2E%2E" drops "charts", and the new Location is encoded again. A cleaning
  // redirect is sent even when its destination has no route, as with "/api/v2/v2/", and has an
  // empty body even for GET, unlike a slash redirect.
  std::vector<Case> cases = {
      {"GET", "/api/v2/", 200, "", "GetIndex"},
      {"GET", "/api/v2/?x=1", 200, "", "GetIndex"},
      // Strict trailing slash, both ways, keeping the query; GET gets Go's small HTML body.
      {"GET", "/api/v2", 301, "/api/v2/", "<a href=\"/api/v2/\">Moved Permanently</a>.\n\n"},
      {"GET", "/api/v2/helm/cluster/releases/", 301, "/api/v2/helm/cluster/releases",
       "<a href=\"/api/v2/helm/cluster/releases\">Moved Permanently</a>.\n\n"},
      {"GET", "/api/v2/helm/cluster/releases/?a=1&b=%2F", 301,
       "/api/v2/helm/cluster/releases?a=1&b=%2F",
       "<a href=\"/api/v2/helm/cluster/releases?a=1&amp;b=%2F\">Moved Permanently</a>.\n\n"},
      {"POST", "/api/v2/helm/cluster/staging/", 301, "/api/v2/helm/cluster/staging", ""},
      {"GET", "/api/v2/helm/cluster/staging/charts/1/", 301,
       "/api/v2/helm/cluster/staging/charts/1",
       "<a href=\"/api/v2/helm/cluster/staging/charts/1\">"
       "Moved Permanently</a>.\n\n"},
      // Known path, other method: 405 with an empty body, also with the wrong slash.
      {"DELETE", "/api/v2/helm/cluster/releases", 405, "", ""},
      {"DELETE", "/api/v2/helm/cluster/releases/", 405, "", ""},
      {"PATCH", "/api/v2/helm/cluster/staging", 405, "", ""},
      {"HEAD", "/api/v2/", 405, "", ""},
      {"TRACE", "/api/v2/", 405, "", ""},
      {"PUT", "/api/v2/nothing", 404, "", not_found},
      {"GET", "/api", 404, "", not_found},
      {"GET", "/API/V2/", 404, "", not_found},
      // Shared patterns pick the route of the method.
      {"POST", "/api/v2/helm/cluster/staging", 200, "", "StagingAdd"},
      {"DELETE", "/api/v2/helm/cluster/staging", 200, "", "StagingClear"},
      // Variables: one non-empty decoded segment.
      {"GET", "/api/v2/helm/cluster/staging/charts/12", 200, "", "ChartGet id=12"},
      {"DELETE", "/api/v2/helm/cluster/staging/charts/-0x1f", 200, "", "ChartDelete id=-0x1f"},
      {"GET", "/api/v2/helm/cluster/staging/charts/a%20b", 200, "", "ChartGet id=a b"},
      {"GET", "/api/v2/helm/cluster/staging/charts/", 404, "", not_found},
      {"GET", "/api/v2/helm/cluster/staging/charts/a%2Fb", 404, "", not_found},
      {"GET", "/api/v2/helm/repo/charts/nginx/deployment", 200, "",
       "ChartDeployment chartName=nginx"},
      {"GET", "/api/v2/helm/repo/charts/nginx/1.2.3/deployment", 200, "",
       "ChartDeploymentVersion chartName=nginx chartVersion=1.2.3"},
      {"GET", "/api/v2/helm/repo/charts/a%2Fb/deployment", 200, "",
       "ChartDeploymentVersion chartName=a chartVersion=b"},
      // Unclean paths are redirected to their clean form before any matching, any method.
      {"GET", "/api/v2/helm/../", 301, "/api/v2/", ""},
      {"GET", "/api/v2/helm/../v2/", 301, "/api/v2/v2/", ""},
      {"GET", "//api/v2/", 301, "/api/v2/", ""},
      {"POST", "/api/v2/./helm/cluster/staging?x=%zz", 301, "/api/v2/helm/cluster/staging?x=%zz",
       ""},
      {"GET", "/nothing/../..", 301, "/", ""},
      {"GET", "/api/v2/helm/cluster/staging/charts/%2E%2E", 301, "/api/v2/helm/cluster/staging",
       ""},
      {"GET", "/api/v2/helm/cluster/staging/charts/a%2F%2Fb", 301,
       "/api/v2/helm/cluster/staging/charts/a/b", ""},
      {"GET", "/%C3%A9/x/..", 301, "/%C3%A9", ""},
      {"GET", "/a%3Fb%20c/.", 301, "/a%3Fb%20c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Make can fail on a malformed target, and its result holds a pointer, hence the double
    // dereference when serving.
    auto request = Request::Make(c.method, c.target, {}, nullptr);
    ASSERT_TRUE(request) << request.error().Text();
    ResponseRecorder w;
    router.Serve(w, **request);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.headers().Get("Location"), c.location);
    if (c.status == 404) {
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
    }
    // GET redirects are left out because they differ: those for the slash carry HTML, those for
    // unclean paths have no body.
    if (c.status == 405 || (c.status == 301 && c.method != "GET")) {
      EXPECT_FALSE(w.headers().Has("Content-Type"));
    }
  }
}

// Registering the same method and pattern twice succeeds both times; the later route is simply not
// chosen.
TEST(RouterTest, FirstRouteOfAPatternAndMethodWins) {
  Router router;
  for (std::string name : {"first", "second"}) {
    ASSERT_TRUE(router.Handle("GET", "/a/{x}", name,
                              [name](ResponseWriter& w, Request&) { w.Write(name); }));
  }
  auto request = Request::Make("GET", "/a/1", {}, nullptr);
  ResponseRecorder w;
  router.Serve(w, **request);
  EXPECT_EQ(w.body(), "first");
}

TEST(RouterTest, RejectsMalformedPatterns) {
  Router router;
  // In order: no leading slash, an empty pattern, an unclosed brace, a variable that is only part
  // of a segment, a variable without a name, an empty segment, and a slash inside braces.
  for (std::string pattern : {"api/v2", "", "/a/{b", "/a/x{b}", "/a/{}", "/a//b", "/{a/b}"}) {
    SCOPED_TRACE(pattern);
    EXPECT_FALSE(router.Handle("GET", pattern, "r", [](ResponseWriter&, Request&) {}));
  }
  EXPECT_FALSE(router.Handle("", "/a", "r", [](ResponseWriter&, Request&) {}));
}

TEST(RequestTest, SplitsAndDecodesTheTarget) {
  // One target gathers the edge cases: an escaped slash, a plus in both path and query, a repeated
  // key, a pair with a semicolon and a key without a value.
  auto r = Request::Make("GET", "/a%2Fb/c+d?x=1&y=a+b%21&x=2&;bad&z", {}, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->target(), "/a%2Fb/c+d?x=1&y=a+b%21&x=2&;bad&z");
  // A plus stays literal in the path, while in the query below it decodes to a space.
  EXPECT_EQ((*r)->path(), "/a/b/c+d");
  EXPECT_EQ((*r)->raw_query(), "x=1&y=a+b%21&x=2&;bad&z");
  // Repeated keys are kept in the order they came, and a bare key gets an empty value. The pair
  // with the semicolon is left out without losing the "z" after it.
  Values want = {{"x", "1"}, {"y", "a b!"}, {"x", "2"}, {"z", ""}};
  EXPECT_EQ((*r)->query(), want);
  // A bad query does not make the request fail; the error is kept beside the pairs that could be
  // read.
  EXPECT_EQ((*r)->query_error().Text(), "invalid semicolon separator in query");

  // In the absolute form the scheme, host and port are dropped from the path.
  auto absolute = Request::Make("GET", "http://host:8080/api/v2/?q", {}, nullptr);
  ASSERT_TRUE(absolute);
  EXPECT_EQ((*absolute)->path(), "/api/v2/");
  EXPECT_TRUE((*absolute)->has_query());

  struct Bad {
    std::string target;
    std::string error;
  };
  // A bad escape in the path, unlike one in the query, refuses the whole request. The message
  // quotes the escape as far as it goes, so the cut-off one shows just "%4". The last two targets
  // have neither a leading slash nor a scheme.
  for (const auto& bad : std::vector<Bad>{
           {"/a%zz", "parse \"/a%zz\": invalid URL escape \"%zz\""},
           {"/a%4", "parse \"/a%4\": invalid URL escape \"%4\""},
           {"*", "parse \"*\": invalid URI for request"},
           {"api", "parse \"api\": invalid URI for request"},
       }) {
    auto made = Request::Make("GET", bad.target, {}, nullptr);
    ASSERT_FALSE(made) << bad.target;
    EXPECT_EQ(made.error().Text(), bad.error);
  }
}

}  // namespace
}  // namespace zarn::http
