/*
 * Runs the Kubernetes client against an in-memory transport and checks the requests it builds and
 * the answers it interprets. Discovery turns an apiVersion and kind into a resource path, using
 * cached resource lists that the fixture's transport serves. Client calls build on those paths and
 * add query parameters, content types and bodies. Since the fake matches method, path and query
 * exactly, a wrong URL turns into a 404 and fails the test. Error texts and manifest parsing are
 * checked as well.
 */
#include "platform/kube/client.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zarn::kube {
namespace {

using nlohmann::json;

// Answers by "METHOD path" (query included); records every request. Unknown requests get 404.
class FakeTransport : public Transport {
 public:
  // A second answer under the same key replaces the first, which lets a test change what the
  // server says halfway through.
  void Answer(const std::string& key, long status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[key] = {status, "application/json", std::move(body)};
  }
  // The request is recorded before the lookup, so requests that end in 404 count too. Answers are
  // not used up: the same request can be repeated and gets the same reply.
  Result<HttpResponse> Do(const HttpRequest& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    requests.push_back(r);
    auto it = answers_.find(r.method + " " + r.path);
    if (it == answers_.end()) {
      return HttpResponse{
          404, "application/json",
          R"({"kind":"Status","status":"Failure","reason":"NotFound","message":"the server could not find the requested resource","code":404})"};
    }
    return it->second;
  }
  std::vector<HttpRequest> requests;

 private:
  std::mutex mu_;
  std::map<std::string, HttpResponse> answers_;
};

// Names with a slash are subresources. namespaces/status has the same kind as namespaces, so a
// lookup by kind alone could pick the wrong path.
const char* kCoreV1 = R"({"kind":"APIResourceList","groupVersion":"v1","resources":[
  {"name":"configmaps","namespaced":true,"kind":"ConfigMap"},
  {"name":"namespaces","namespaced":false,"kind":"Namespace"},
  {"name":"namespaces/status","namespaced":false,"kind":"Namespace"},
  {"name":"pods/log","namespaced":true,"kind":"Pod"}]})";
const char* kAppsV1 = R"({"kind":"APIResourceList","groupVersion":"apps/v1","resources":[
  {"name":"deployments","namespaced":true,"kind":"Deployment"},
  {"name":"deployments/scale","namespaced":true,"group":"autoscaling","version":"v1","kind":"Scale"}]})";

// The test and the client share one transport, so a test can add answers and inspect requests
// after the client is built. Members are initialised in the order declared, so fake has to stay
// above client.
struct Fixture {
  std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
  Client client{fake, "team-a"};
  Fixture() {
    fake->Answer("GET /api/v1", 200, kCoreV1);
    fake->Answer("GET /apis/apps/v1", 200, kAppsV1);
  }
};

TEST(DiscoveryTest, MapsKindsToPathsAndScopes) {
  Fixture f;
  struct Case {
    std::string api_version, kind, ns, name, want;
  };
  // An empty name gives the path of the whole collection. Namespace is cluster-scoped, so the
  // namespace "ignored" does not appear in its path.
  std::vector<Case> cases = {
      {"v1", "ConfigMap", "", "cfg", "/api/v1/namespaces/team-a/configmaps/cfg"},
      {"v1", "ConfigMap", "other", "", "/api/v1/namespaces/other/configmaps"},
      {"v1", "Namespace", "ignored", "ns1", "/api/v1/namespaces/ns1"},
      {"apps/v1", "Deployment", "x", "web", "/apis/apps/v1/namespaces/x/deployments/web"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto m = f.client.discovery().Map(c.api_version, c.kind);
    ASSERT_TRUE(m) << m.error().Text();
    // ResourcePath uses the namespace it is given, so the default has to be filled in here for the
    // case that leaves it empty.
    std::string ns = c.ns.empty() ? f.client.default_namespace() : c.ns;
    EXPECT_EQ(ResourcePath(*m, ns, c.name), c.want);
  }
  // Each group-version was fetched once.
  EXPECT_EQ(f.fake->requests.size(), 2u);

  // Subresource entries never map; an unknown kind is refetched once, then refused.
  auto scale = f.client.discovery().Map("apps/v1", "Scale");
  ASSERT_FALSE(scale);
  EXPECT_EQ(scale.error().Text(), "no matches for kind \"Scale\" in version \"apps/v1\"");
  // The two fetches from the loop plus one more for Scale, which was missing from the cached
  // apps/v1 list.
  EXPECT_EQ(f.fake->requests.size(), 3u);

  auto group = f.client.discovery().Map("example.com/v1", "Widget");
  ASSERT_FALSE(group);
  // The text is searched, not compared whole, because the server's own message follows the reason.
  EXPECT_NE(group.error().Text().find("no matches for kind \"Widget\" in version "
                                      "\"example.com/v1\": GET /apis/example.com/v1: 404 NotFound"),
            std::string::npos)
      << group.error().Text();
}

TEST(DiscoveryTest, AKindMissingFromTheCacheIsLookedUpAgain) {
  Fixture f;
  // This first lookup fills the cache with a list that has no Widget. Without it the test would
  // pass even if a miss did not lead to a second fetch.
  ASSERT_TRUE(f.client.discovery().Map("apps/v1", "Deployment"));
  // A custom resource definition just created adds a kind to the group-version.
  f.fake->Answer("GET /apis/apps/v1", 200, R"({"resources":[
      {"name":"deployments","namespaced":true,"kind":"Deployment"},
      {"name":"widgets","namespaced":false,"kind":"Widget"}]})");
  auto m = f.client.discovery().Map("apps/v1", "Widget");
  ASSERT_TRUE(m) << m.error().Text();
  // Widget is declared with namespaced false, so team-a is left out of the path.
  EXPECT_EQ(ResourcePath(*m, "team-a", "w"), "/apis/apps/v1/widgets/w");
}

TEST(RestClientTest, StatusAnswersBecomeErrorsWithReasonAndMessage) {
  struct Case {
    long status;
    std::string body;
    StatusReason reason;
    bool retryable;
    std::string text;
  };
  // The reason comes from a Status body when there is one, which is how two 409 answers can differ
  // as AlreadyExists and Conflict. Otherwise it follows from the HTTP status, and the message is
  // the trimmed body or "(no body)". Retrying is allowed for 429, 500 and 503, but not for 501,
  // although that is a 5xx status too.
  std::vector<Case> cases = {
      {404,
       R"({"kind":"Status","reason":"NotFound","message":"configmaps \"x\" not found","code":404})",
       StatusReason::kNotFound, false, "GET /p: 404 NotFound: configmaps \"x\" not found"},
      {409,
       R"({"kind":"Status","reason":"AlreadyExists","message":"configmaps \"x\" already exists"})",
       StatusReason::kAlreadyExists, false,
       "GET /p: 409 AlreadyExists: configmaps \"x\" already exists"},
      {409, R"({"kind":"Status","reason":"Conflict","message":"Apply failed with 1 conflict"})",
       StatusReason::kConflict, false, "GET /p: 409 Conflict: Apply failed with 1 conflict"},
      {401, "Unauthorized\n", StatusReason::kUnauthorized, false,
       "GET /p: 401 Unauthorized: Unauthorized"},
      {403, R"({"kind":"Status","reason":"Forbidden","message":"nope"})", StatusReason::kForbidden,
       false, "GET /p: 403 Forbidden: nope"},
      {500, "", StatusReason::kServerError, true, "GET /p: 500 InternalError: (no body)"},
      {503, "<html>busy</html>", StatusReason::kServerError, true,
       "GET /p: 503 ServiceUnavailable: <html>busy</html>"},
      {501, "", StatusReason::kUnknown, false, "GET /p: 501 Unknown: (no body)"},
      {429, R"({"kind":"Status","reason":"TooManyRequests","message":"slow down"})",
       StatusReason::kTooManyRequests, true, "GET /p: 429 TooManyRequests: slow down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error err = StatusError({.path = "/p"}, {c.status, "application/json", c.body});
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_TRUE(IsStatus(err, c.reason));
    EXPECT_EQ(IsRetryable(err), c.retryable);
    EXPECT_EQ(IsStatus(err, StatusReason::kNotFound), c.reason == StatusReason::kNotFound);
  }
}

TEST(ClientTest, RequestsCarryTheAPIsConventions) {
  Fixture f;
  const json cm = {{"apiVersion", "v1"},
                   {"kind", "ConfigMap"},
                   {"metadata", {{"name", "cfg"}, {"managedFields", json::array()}}}};
  const std::string obj = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cfg"}})";
  // These keys fix the order and encoding of the query as well as its content. The two PATCH keys
  // differ in force=true, which Apply sends and MergePatch does not.
  f.fake->Answer(
      "POST /api/v1/namespaces/team-a/configmaps?fieldManager=zarn-deployment-service&dryRun=All",
      201, obj);
  f.fake->Answer(
      "PATCH "
      "/api/v1/namespaces/team-a/configmaps/cfg?fieldManager=zarn-deployment-service&force=true",
      201, obj);
  f.fake->Answer(
      "PATCH /api/v1/namespaces/team-a/configmaps/cfg?fieldManager=zarn-deployment-service", 200,
      obj);
  f.fake->Answer(
      "PUT /api/v1/namespaces/team-a/configmaps/cfg?fieldManager=zarn-deployment-service", 200,
      obj);
  f.fake->Answer("DELETE /api/v1/namespaces/team-a/configmaps/cfg", 200,
                 R"({"kind":"Status","status":"Success"})");
  // Two pages: the first answer carries the continue token "next", which the second request has to
  // send back with the same limit and selector. In the query a space becomes +, a comma %2C and an
  // exclamation mark %21.
  f.fake->Answer(
      "GET /api/v1/configmaps?limit=500&labelSelector=app+in+%28a%2Cb%29%2C%21canary", 200,
      R"({"kind":"ConfigMapList","metadata":{"continue":"next"},"items":[{"metadata":{"name":"one"}}]})");
  f.fake->Answer(
      "GET /api/v1/configmaps?limit=500&labelSelector=app+in+%28a%2Cb%29%2C%21canary&continue=next",
      200, R"({"kind":"ConfigMapList","metadata":{},"items":[{"metadata":{"name":"two"}}]})");

  ASSERT_TRUE(f.client.Create(cm, {.dry_run = true}));
  // The object named no namespace, so the client has written its default into the body to match
  // the path.
  EXPECT_EQ(json::parse(f.fake->requests.back().body)["metadata"]["namespace"], "team-a");
  ASSERT_TRUE(f.client.Apply(cm));
  EXPECT_EQ(f.fake->requests.back().content_type, "application/apply-patch+yaml");
  // The object passed in carries an empty managedFields list, so this shows that Apply removes the
  // key before sending. The API server refuses an apply request that contains managed fields.
  EXPECT_FALSE(json::parse(f.fake->requests.back().body)["metadata"].contains("managedFields"));
  // The null has to reach the server as it is: in a JSON merge patch, null deletes the key, so
  // dropping it would make the patch do nothing.
  ASSERT_TRUE(f.client.MergePatch(RefOf(cm), {{"data", {{"k", nullptr}}}}));
  EXPECT_EQ(f.fake->requests.back().content_type, "application/merge-patch+json");
  EXPECT_EQ(f.fake->requests.back().body, R"({"data":{"k":null}})");
  ASSERT_TRUE(f.client.Update(cm));
  ASSERT_TRUE(f.client.Delete(RefOf(cm), {.propagation_policy = "Foreground"}));
  EXPECT_EQ(f.fake->requests.back().body, R"({"propagationPolicy":"Foreground"})");

  auto items = f.client.List("v1", "ConfigMap",
                             {.all_namespaces = true, .label_selector = "app in (a,b),!canary"});
  ASSERT_TRUE(items) << items.error().Text();
  // Items of both pages come back as one array in page order. The items arrive without apiVersion
  // and kind, which are filled in from the List call's arguments.
  EXPECT_EQ(items->dump(), R"([{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"one"}},)"
                           R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"two"}}])");

  // The in operator needs its values in parentheses, so this selector is refused with an error
  // instead of being sent as it is.
  auto bad = f.client.List("v1", "ConfigMap", {.label_selector = "app in a"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("bad label selector"), std::string::npos);

  // Objects without a name or metadata are refused before anything is sent.
  size_t sent = f.fake->requests.size();
  const json nameless = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}};
  auto applied = f.client.Apply(nameless);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(), "apply ConfigMap: the object has no metadata.name");
  EXPECT_FALSE(f.client.Create(nameless));
  EXPECT_FALSE(f.client.Update(nameless));
  EXPECT_EQ(f.fake->requests.size(), sent);

  // The empty namespace falls back to team-a, as the path in the error shows. The operation and
  // object are put in front of the server's error, and the reason can still be tested with
  // IsStatus.
  auto missing = f.client.Get({"v1", "ConfigMap", "", "nope"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsStatus(missing.error(), StatusReason::kNotFound));
  EXPECT_EQ(missing.error().Text(),
            "get ConfigMap nope: GET /api/v1/namespaces/team-a/configmaps/nope: 404 NotFound: "
            "the server could not find the requested resource");
}

TEST(ObjectsTest, ManifestsReadAsHelmReadsThem) {
  // YAML 1.1 reads on and yes as booleans, so the key on becomes the text "true" and its value
  // becomes true. The quoted "1" stays text, while the bare 3 is a number.
  auto obj = ObjectFromYAML(
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\ndata:\n  on: yes\n  k: \"1\"\n"
      "spec:\n  replicas: 3\n");
  ASSERT_TRUE(obj) << obj.error().Text();
  EXPECT_EQ(obj->dump(), R"({"apiVersion":"v1","data":{"k":"1","true":true},"kind":"ConfigMap",)"
                         R"("metadata":{"name":"c"},"spec":{"replicas":3}})");
  EXPECT_EQ(RefOf(*obj).String(), "ConfigMap c");
  // Text with comments alone holds no object, and a list at the top level is not one either.
  EXPECT_FALSE(ObjectFromYAML("# nothing\n"));
  EXPECT_FALSE(ObjectFromYAML("- a\n"));
}

}  // namespace
}  // namespace zarn::kube
