/*
 * Runs the form readers behind a real server: each posted multipart body passes through the router
 * to a handler that calls ReadFormFiles, ReadFormValues and ReadFormValueJSON in turn and echoes
 * the results as JSON, so that a test can compare the whole answer as one string. The fixture
 * points TMPDIR at a directory of its own before the server starts, and its teardown destroys the
 * server before it checks that no spilled upload is left there.
 */
#include "deployment/api/form.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "deployment/api/response.h"
#include "deployment/api/routers.h"
#include "platform/json/writer.h"
#include "unit/platform/http/http_test_util.h"

namespace zarn::deployment {
namespace {

using testing::Exchange;
using testing::MultipartRequest;
using testing::Part;

struct Options {
  bool error_not_resolved = false;
  // No JSON member is bound to this field, so its echo in the answer shows that a decode leaves
  // unbound fields at their initial value.
  std::string keep = "default";
};

// Go's struct with one bool field.
json::StructType OptionsType(Options& o) {
  // The member holds the address of a field of o, so o must outlive the returned type; a decode
  // writes straight into it.
  return {"deployment.Options", {json::Bool("errorNotResolved", &o.error_not_resolved)}};
}

// Reads the form the way the chart-deployment query route does: files, values, options.
std::pair<int, Error> ReadForm(http::ResponseWriter& w, http::Request& r) {
  // The first reader that fails ends the handler with its own error, so a request with several
  // faults reports just the first in the order files, charts, options.
  auto files = ReadFormFiles(r, "localCharts");
  if (!files) return EncodeJSONResponseError(w, files.error());
  auto charts = ReadFormValues(r, "charts");
  if (!charts) return EncodeJSONResponseError(w, charts.error());
  Options options;
  auto found = ReadFormValueJSON(r, "options", OptionsType(options));
  if (!found) return EncodeJSONResponseError(w, found.error());

  json::Writer out;
  out.BeginObject();
  out.Key("charts");
  out.StringList(*charts);
  out.Key("files");
  out.BeginArray();
  for (const http::FileHeader* f : *files) {
    // Each file becomes name:size:path. An upload held in memory has an empty path, so three bytes
    // sent as c.tgz read "c.tgz:3:". A path that does not exist while the handler runs gets the
    // mark "(missing)".
    out.String(
        f->filename() + ":" + std::to_string(f->size()) + ":" + f->temp_path() +
        (f->temp_path().empty() || std::filesystem::exists(f->temp_path()) ? "" : "(missing)"));
  }
  out.EndArray();
  out.Key("found");
  out.Bool(*found);
  out.Key("errorNotResolved");
  out.Bool(options.error_not_resolved);
  out.Key("keep");
  out.String(options.keep);
  out.EndObject();
  return {WriteJSONResponse(200, w, out), {}};
}

class FormController : public Router {
 public:
  // Turned off for every route, so the requests of these tests leave no log lines.
  bool EnableLogger(std::string_view) const override { return false; }
  deployment::Routes Routes() const override {
    // The path is looked up by route name, and Post below asks RouteURL for the same name, so both
    // sides agree without spelling the path out.
    return {NewRoute("HelmRepoChartsGetDeployment", "POST", ReadForm)};
  }
};

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory;
    // a foreign file would upset the emptiness check in TearDown.
    tmp_ = std::filesystem::temp_directory_path() / ("form-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    router_ = NewRouter({&controller_});
    server_ = std::make_unique<testing::TestServer>(
        [this](http::ResponseWriter& w, http::Request& r) { router_->Serve(w, r); });
  }
  void TearDown() override {
    // Destroyed before the directory is checked, so that the check sees the state after the
    // requests and not during one.
    server_.reset();
    EXPECT_TRUE(std::filesystem::is_empty(tmp_));
    ::unsetenv("TMPDIR");
    std::filesystem::remove_all(tmp_);
  }

  // The query is appended to the path as it is, so it must bring its own question mark and
  // percent-encoding.
  testing::RawResponse Post(const std::string& query, const std::vector<Part>& parts) {
    return Exchange(server_->port(),
                    MultipartRequest(RouteURL("HelmRepoChartsGetDeployment") + query, parts));
  }

  std::filesystem::path tmp_;
  // Members are destroyed in reverse order, so the server goes before the router it calls, and the
  // router before the controller.
  FormController controller_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(FormTest, ValuesOptionsAndErrors) {
  const std::string defaults = R"("found":false,"errorNotResolved":false,"keep":"default"})";
  // The details member is a string that itself holds JSON, hence the escaped quotes inside it.
  const std::string json_error =
      R"({"summary":"json parse form error","error":"json parse form error","details":"[\"json parse form error\"]","detailsFormat":"json"})"
      "\n";
  struct Case {
    std::string name;
    std::string query;
    std::vector<Part> parts;
    int status;
    std::string body;
  };
  // Query values come before those of the body. In "first options value wins" the query holds {}
  // in percent-encoding, so the flag stays false although the part says true, and found is still
  // true because a value was decoded. An empty options value counts as not found, and an unknown
  // member is ignored. An array and a truncated object give the same 400 answer.
  std::vector<Case> cases = {
      {"options absent",
       "",
       {{"charts", "", "a/1.0.0"}},
       200,
       R"({"charts":["a/1.0.0"],"files":[],)" + defaults + "\n"},
      {"options empty",
       "",
       {{"options", "", ""}},
       200,
       R"({"charts":[],"files":[],)" + defaults + "\n"},
      {"options set",
       "",
       {{"options", "", R"({"errorNotResolved":true,"unknown":1})"}},
       200,
       R"({"charts":[],"files":[],"found":true,"errorNotResolved":true,"keep":"default"})"
       "\n"},
      {"first options value wins",
       "?options=%7B%7D",
       {{"options", "", R"({"errorNotResolved":true})"}},
       200,
       R"({"charts":[],"files":[],"found":true,"errorNotResolved":false,"keep":"default"})"
       "\n"},
      {"options of the wrong shape", "", {{"options", "", "[true]"}}, 400, json_error},
      {"options not JSON", "", {{"options", "", "{"}}, 400, json_error},
      {"values in order, query first",
       "?charts=q",
       {{"charts", "", "b"}, {"localCharts", "c.tgz", "tgz"}, {"charts", "", "a"}},
       200,
       R"({"charts":["q","b","a"],"files":["c.tgz:3:"],)" + defaults + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post(c.query, c.parts);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(FormTest, ABodyThatIsNotAFormIsABadRequest) {
  // The JSON is well formed, but its content type is not a form, so ReadFormFiles, the first
  // reader, already fails and the summary is "parse form error" instead of the one for bad
  // options.
  std::string body = R"({"charts":["a"]})";
  auto r = Exchange(server_->port(), "POST " + RouteURL("HelmRepoChartsGetDeployment") +
                                         " HTTP/1.1\r\nHost: t\r\nContent-Type: "
                                         "application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      r.body,
      R"({"summary":"parse form error","error":"parse form error","details":"[\"parse form error\"]","detailsFormat":"json"})"
      "\n");
}

TEST_F(FormTest, FilesBeyond32MiBSpillToATemporaryFileRemovedWithTheRequest) {
  // One byte above the limit: 32 << 20 is 33554432, so the size in the answer is 33554433. The
  // four bytes of small.tgz stay in memory, as its empty path shows.
  std::string big((32 << 20) + 1, 'x');
  auto r = Post("", {{"localCharts", "small.tgz", "0123"}, {"localCharts", "big.tgz", big}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The end of the temporary name is not known beforehand, so the path is cut out of the answer,
  // from the known prefix to the closing quote, and put into the expected text.
  std::string prefix = (tmp_ / "multipart-").string();
  size_t at = r.body.find(prefix);
  ASSERT_NE(at, std::string::npos) << r.body;
  std::string spilled = r.body.substr(at, r.body.find('"', at) - at);
  EXPECT_EQ(r.body, R"({"charts":[],"files":["small.tgz:4:","big.tgz:33554433:)" + spilled +
                        R"("],"found":false,"errorNotResolved":false,"keep":"default"})"
                        "\n");
  EXPECT_FALSE(std::filesystem::exists(spilled));
}

}  // namespace
}  // namespace zarn::deployment
