/*
 * Tests how a JSON body and a numeric path variable are read. FirstJSONValue, which cuts the first
 * value out of a text, is called directly; ReadJSONBody and ReadIdVar run behind a real server,
 * whose controller answers with what they decoded as a JSON string, or with their error. The cases
 * pin down where reading stops, which inputs count as empty and which numbers fit.
 */
#include "deployment/api/json_body.h"

#include <gtest/gtest.h>

#include "deployment/api/response.h"
#include "deployment/api/routers.h"
#include "unit/platform/http/http_test_util.h"

namespace zarn::deployment {
namespace {

// The scan finds where a value ends but does not validate it: a lone closing brace comes back as a
// value. Blank text gives an empty value and no error, which keeps an empty input apart from one
// that is cut off.
TEST(FirstJSONValueTest, EndsWhereAStreamingDecoderStops) {
  struct Case {
    std::string text;
    std::string value;  // "ERR:<text>" for an error
  };
  // Brackets inside a string do not count, and an escaped quote does not end it, so the object
  // whose "a" holds both is returned whole. "[[[]]" opens three brackets and closes two, hence the
  // unexpected EOF. A bare word or number ends at a space or comma.
  std::vector<Case> cases = {
      {"", ""},
      {" \n\t ", ""},
      {"{}", "{}"},
      {" {} trailing text", "{}"},
      {R"({"a":"}\"{","b":[1,{"c":[]}]}],)", R"({"a":"}\"{","b":[1,{"c":[]}]})"},
      {"[1,[2]]x", "[1,[2]]"},
      {R"("s\"" rest)", R"("s\"")"},
      {"123 456", "123"},
      {"true,false", "true"},
      {"null", "null"},
      {"}", "}"},
      {"{", "ERR:unexpected EOF"},
      {R"({"a":"b)", "ERR:unexpected EOF"},
      {"[[[]]", "ERR:unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = FirstJSONValue(c.text);
    if (c.value.starts_with("ERR:")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.value.substr(4));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.value);
    }
  }
}

// A route that reads its body with the reader under test and answers what it decoded.
class JSONBodyTest : public ::testing::Test {
 protected:
  class Controller : public Router {
   public:
    bool EnableLogger(std::string_view) const override { return false; }
    deployment::Routes Routes() const override {
      // Builds one handler for each way of treating an empty body, so that the two POST routes
      // differ in nothing else. The mode is captured by value because the handler outlives this
      // call.
      auto read = [](EmptyBody empty) {
        return [empty](http::ResponseWriter& w, http::Request& r) -> std::pair<int, Error> {
          // Set anew for each request and before the decode, so a member that the body leaves out
          // shows its default in the answer.
          std::string name = "default";
          bool flag = false;
          json::StructType type{"deployment.T",
                                {json::String("name", &name), json::Bool("flag", &flag)}};
          if (auto got = ReadJSONBody(r, type, empty); !got) {
            return EncodeJSONResponseError(w, got.error());
          }
          // The flag is appended as a sign: name x with a true flag answers "x+", and a body that
          // sets nothing answers "default-".
          return {EncodeJSONResponse(w, name + (flag ? "+" : "-")), {}};
        };
      };
      // The last argument of ReadIdVar is the summary that the answer carries when the variable is
      // not a valid number.
      auto id = [](http::ResponseWriter& w, http::Request& r) -> std::pair<int, Error> {
        auto got = ReadIdVar(r, "id", "invalid chart-id");
        if (!got) return EncodeJSONResponseError(w, got.error());
        return {EncodeJSONResponse(w, std::to_string(*got)), {}};
      };
      // These routes bring their own short patterns, which the tests request literally, without
      // RouteURL.
      return {{"HelmClusterGetUpgrades", "POST", "/defaults", read(EmptyBody::kDefaults)},
              {"HelmClusterStagingDeployDisplayMessagesAdd", "POST", "/refused",
               read(EmptyBody::kRefused)},
              {"HelmClusterStagingChartGet", "GET", "/charts/{id}", id}};
    }
  };

  void SetUp() override {
    router_ = NewRouter({&controller_});
    server_ = std::make_unique<testing::TestServer>(
        [this](http::ResponseWriter& w, http::Request& r) { router_->Serve(w, r); });
  }
  // No Content-Type is sent, so the cases also show that ReadJSONBody decodes a body without one.
  testing::RawResponse Post(const std::string& path, const std::string& body) {
    return testing::Exchange(server_->port(), "POST " + path +
                                                  " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                                                  std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  Controller controller_;
  std::unique_ptr<http::Router> router_;
  // Declared last and so destroyed first, before the router and controller its handler reaches;
  // the fixture has no TearDown that would do it.
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(JSONBodyTest, BodiesDecodeOntoFreshOptions) {
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string answer;  // the decoded text, or the summary of the error
  };
  // Member names match without regard to case, so NAME sets name. Whatever follows the first value
  // is ignored, be it a second object or prose. An empty body and null are treated alike: the
  // defaults on one route, an error on the other. "nul" is not null, and an array or a string for
  // the flag does not fit the type, so these fail.
  std::vector<Case> cases = {
      {"/defaults", "", 200, "default-"},
      {"/defaults", "null", 200, "default-"},
      {"/defaults", R"({"NAME":"x","flag":true,"other":[1]} {"name":"y"})", 200, "x+"},
      {"/defaults", R"({"name":"x"} not json at all)", 200, "x-"},
      {"/defaults", "{", 400, "json body error"},
      {"/defaults", "[]", 400, "json body error"},
      {"/defaults", R"({"flag":"yes"})", 400, "json body error"},
      {"/defaults", "nul", 400, "json body error"},
      {"/refused", "", 400, "json body error"},
      {"/refused", "null", 400, "json body error"},
      {"/refused", R"({"name":"z"})", 200, "z-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "\"" + c.answer + "\"\n");
    } else {
      // For a failure the case names the summary alone, so the rest of the error body is left
      // unchecked.
      EXPECT_NE(r.body.find("\"summary\":\"" + c.answer + "\""), std::string::npos) << r.body;
    }
  }
}

// Both bodies announce a Content-Length above 104857600 (100 << 20). Spaces after a closed object
// change nothing, while a bracket that stays open ends in the ordinary body error.
TEST_F(JSONBodyTest, AHugeBodyIsReadOnlyAsFarAsItsFirstValue) {
  // 100 MB after a complete value: answered from the value alone.
  std::string body = R"({"name":"big"})" + std::string(100 << 20, ' ');
  auto r = Post("/defaults", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"big-\"\n");
  // A first value that never ends within the bound is refused without reading the rest.
  std::string endless = "[" + std::string(100 << 20, '1');
  r = Post("/defaults", endless);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("json body error"), std::string::npos);
}

TEST_F(JSONBodyTest, IdsReadAsSigned32BitNumbersWithBasePrefixes) {
  struct Case {
    std::string id;
    int status;
    std::string value;
  };
  // A leading 0 means octal, so 010 is 8, and 0b101 is 4 + 1 = 5. One underscore may separate
  // digits, two may not. Both ends of the 32-bit range are accepted. 4294967296 is 2^32, which a
  // plain cut to 32 bits would turn into 0, and forty nines exceed 64 bits as well. "1%00" puts a
  // NUL byte after the digit, which must not end the number early.
  std::vector<Case> cases = {
      {"1", 200, "1"},
      {"0x1", 200, "1"},
      {"010", 200, "8"},
      {"0o17", 200, "15"},
      {"0b101", 200, "5"},
      {"1_000", 200, "1000"},
      {"-7", 200, "-7"},
      {"+2147483647", 200, "2147483647"},
      {"-2147483648", 200, "-2147483648"},
      {"2147483648", 400, ""},
      {"4294967296", 400, ""},
      {"1__0", 400, ""},
      {"abc", 400, ""},
      {"0x", 400, ""},
      {std::string(40, '9'), 400, ""},
      {"1%00", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r =
        testing::Exchange(server_->port(), "GET /charts/" + c.id + " HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "\"" + c.value + "\"\n");
    } else {
      EXPECT_NE(r.body.find("\"summary\":\"invalid chart-id\""), std::string::npos) << r.body;
    }
  }
}

}  // namespace
}  // namespace zarn::deployment
