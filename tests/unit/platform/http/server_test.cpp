#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "http_test_util.h"

namespace zarn::http {
namespace {

using testing::Exchange;
using testing::MultipartRequest;
using testing::Part;
using testing::RawConnection;
using testing::TestServer;

// Lists a parsed form: the "charts" values (query first), then each file as
// name:filename:size:mem|disk:content-read-back-length:first-bytes[:temp path].
void DumpForm(ResponseWriter& w, Request& r) {
  std::string max = r.Header("X-Max-Memory");
  auto form = r.ParseMultipartForm(max.empty() ? 32 << 20 : std::stoll(max));
  if (!form) {
    WriteError(w, form.error().Text(), 400);
    return;
  }
  auto again = r.ParseMultipartForm(0);
  if (!again || *again != *form) {
    WriteError(w, "second parse differs", 500);
    return;
  }
  std::string out = "charts=";
  for (const auto& v : r.FormValues("charts")) out += v + ",";
  out += "\n";
  for (const auto& [name, file] : (*form)->files) {
    auto in = file.Open();
    std::string content(std::istreambuf_iterator<char>(**in), {});
    out += name + ":" + file.filename() + ":" + std::to_string(file.size()) + ":" +
           (file.in_memory() ? "mem" : "disk") + ":" + std::to_string(content.size()) + ":" +
           content.substr(0, 8);
    if (!file.in_memory()) {
      out += ":" + file.temp_path();
      if (!std::filesystem::exists(file.temp_path())) out += "(missing)";
    }
    out += "\n";
  }
  w.Write(out);
}

Handler TestHandler() {
  auto router = std::make_shared<Router>();
  auto add = [&](std::string method, std::string pattern, Handler h) {
    ASSERT_TRUE(router->Handle(method, pattern, pattern, std::move(h)));
  };
  add("GET", "/ping", [](ResponseWriter& w, Request&) { w.Write("pong"); });
  add("POST", "/form", DumpForm);
  add("POST", "/body", [](ResponseWriter& w, Request& r) {
    std::string body;
    auto read = r.body().Read([&](const char* d, size_t n) {
      body.append(d, n);
      return true;
    });
    w.Write(read ? "read " + std::to_string(body.size()) + ":" + body.substr(0, 12)
                 : "error " + read.error().Text());
  });
  add("GET", "/throw", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  return [router](ResponseWriter& w, Request& r) { router->Serve(w, r); };
}

std::string Post(std::string_view target, std::string_view content_type, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: t\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(ServerTest, KeepsConnectionsInStepAcrossUnreadBodies) {
  TestServer server(TestHandler());
  RawConnection c(server.port());
  // A 404 and a 405 whose bodies the router never reads, then requests on the same connection.
  ASSERT_TRUE(c.Send(Post("/nothing", "text/plain", std::string(300000, 'x'))));
  EXPECT_EQ(c.Read().status, 404);
  ASSERT_TRUE(c.Send(Post("/ping", "application/json", "{}")));
  EXPECT_EQ(c.Read().status, 405);
  ASSERT_TRUE(c.Send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "pong");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r.headers.Has("Date"));
}

TEST(ServerTest, AnswersBadInputAndKeepsServing) {
  TestServer server(TestHandler());
  std::string big_header =
      "GET /ping HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n";
  std::string big_line = "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n";
  // Many header lines, each below the line limit: up to 1 MiB in all is accepted.
  auto header_lines = [](size_t count) {
    std::string request = "GET /ping HTTP/1.1\r\nHost: t\r\n";
    for (size_t i = 0; i < count; ++i) {
      request += "X-H" + std::to_string(i) + ": " + std::string(8000, 'h') + "\r\n";
    }
    return request + "\r\n";
  };
  std::string boundary_type = "multipart/form-data; boundary=XyZb0undary";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;  // checked when not empty
  };
  std::vector<Case> cases = {
      {"1 MiB header line", big_header, 400, ""},
      {"1 MiB request line", big_line, 414, ""},
      {"900 KB of headers", header_lines(112), 200, "pong"},
      {"1.6 MB of headers", header_lines(200), 431, "431 Request Header Fields Too Large"},
      {"dot-dot path", "GET /x/../ping HTTP/1.1\r\nHost: t\r\n\r\n", 301, ""},
      {"escaped slash", "GET /pi%2Fng HTTP/1.1\r\nHost: t\r\n\r\n", 404, "404 page not found\n"},
      {"bad escape", "GET /ping%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"unknown method", "FOO /ping HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"TRACE on a route", "TRACE /ping HTTP/1.1\r\nHost: t\r\n\r\n", 405, ""},
      {"TRACE elsewhere", "TRACE /x HTTP/1.1\r\nHost: t\r\n\r\n", 404, ""},
      {"OPTIONS on a route", "OPTIONS /ping HTTP/1.1\r\nHost: t\r\n\r\n", 405, ""},
      {"bad Content-Length", "POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\n1x", 400,
       "400 Bad Request"},
      {"GET with a body", "GET /ping HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", 200,
       "pong"},
      {"handler throws", "GET /throw HTTP/1.1\r\nHost: t\r\n\r\n", 500, ""},
      {"broken boundary",
       Post("/form", boundary_type,
            "--Other\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1"),
       400, "multipart: malformed or truncated form data\n"},
      {"not multipart", Post("/form", "application/json", "{\"a\":1}"), 400,
       "request Content-Type isn't multipart/form-data\n"},
      {"no boundary", Post("/form", "multipart/form-data", "--x--\r\n"), 400,
       "no multipart boundary param in Content-Type\n"},
      {"multipart typed body read raw", Post("/body", boundary_type, "--XyZb0undary--\r\n"), 200,
       "read 17:--XyZb0undar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Exchange(server.port(), c.request);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(Exchange(server.port(), "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n").body, "pong");
  }
}

// Temporary files of the tests go to a private TMPDIR, which must be empty afterwards.
class ServerFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::filesystem::temp_directory_path() / ("http-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    EXPECT_TRUE(std::filesystem::is_empty(tmp_));
    ::unsetenv("TMPDIR");
    std::filesystem::remove_all(tmp_);
  }
  std::filesystem::path tmp_;
};

TEST_F(ServerFormTest, TruncatedUploadIsABadRequestAndLeavesNoTemporaryFile) {
  TestServer server(TestHandler());
  std::string full = MultipartRequest("/form", {{"packages", "p.tgz", std::string(100000, 'z')}});
  full.insert(full.find("\r\n") + 2, "X-Max-Memory: 2048\r\n");
  {
    // The client goes away half-way through the body, after the file began to spill.
    RawConnection c(server.port());
    ASSERT_TRUE(c.Send(full.substr(0, full.size() - 50000)));
    c.ShutdownWrite();
    auto r = c.Read();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "multipart: malformed or truncated form data\n");
    EXPECT_TRUE(c.PeerClosed());
  }
  EXPECT_EQ(Exchange(server.port(), "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n").body, "pong");
}

TEST_F(ServerFormTest, OrderLimitsAndTemporaryFiles) {
  TestServer server(TestHandler());

  std::string big(5000, 'b');
  std::string request =
      MultipartRequest("/form?charts=q1&charts=q2", {{"charts", "", "b1"},
                                                     {"small", "dir/small.txt", "0123456789"},
                                                     {"", "", "part without a name is skipped"},
                                                     {"charts", "", "b2"},
                                                     {"big", "big.bin", big},
                                                     {"small", "second.txt", "abc"}});
  // 2 KiB of file memory: the first small file fits, the big one spills, the last one fits.
  request.insert(request.find("\r\n") + 2, "X-Max-Memory: 2048\r\n");
  auto r = Exchange(server.port(), request);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string temp_path = (tmp_ / "multipart-").string();
  size_t at = r.body.find(temp_path);
  ASSERT_NE(at, std::string::npos) << r.body;
  std::string spilled = r.body.substr(at, r.body.find('\n', at) - at);
  EXPECT_EQ(r.body,
            "charts=q1,q2,b1,b2,\n"
            "small:small.txt:10:mem:10:01234567\n"
            "big:big.bin:5000:disk:5000:bbbbbbbb:" +
                spilled +
                "\n"
                "small:second.txt:3:mem:3:abc\n");
  EXPECT_TRUE(spilled.find_first_not_of("0123456789", temp_path.size()) == std::string::npos)
      << spilled;
  // The request is over: its temporary file is gone.
  EXPECT_FALSE(std::filesystem::exists(spilled));

  // Values have a budget of their own: max memory + 10 MiB.
  std::string too_large =
      MultipartRequest("/form", {{"charts", "", std::string((10 << 20) + 2049, 'v')}});
  too_large.insert(too_large.find("\r\n") + 2, "X-Max-Memory: 2048\r\n");
  auto refused = Exchange(server.port(), too_large);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "multipart: message too large\n");

  // A query that does not parse fails the form.
  auto bad_query = Exchange(server.port(), MultipartRequest("/form?a;b", {{"charts", "", "x"}}));
  EXPECT_EQ(bad_query.body, "invalid semicolon separator in query\n");
}

TEST(ServerTest, ListenErrors) {
  TestServer server(TestHandler());
  Server second([](ResponseWriter&, Request&) {});
  std::string taken = "127.0.0.1:" + std::to_string(server.port());
  auto listened = second.Listen(taken);
  ASSERT_FALSE(listened);
  EXPECT_EQ(listened.error().Text(), "listen tcp " + taken + ": bind: address already in use");
  auto no_port = second.Listen("8080");
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().Text(), "listen tcp: address 8080: missing port in address");
}

}  // namespace
}  // namespace zarn::http
