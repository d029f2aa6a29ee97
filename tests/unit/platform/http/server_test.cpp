/*
 * Exercises the HTTP server end to end: a test starts a server on a local port, writes raw request
 * bytes to it and compares the answers, often byte for byte. Two kinds of handler stand behind
 * most servers here: a router whose handlers report what they parsed, and a recorder that notes
 * which paths reached it. Most tests are tables of cases, each run under its own trace name. Many
 * cases then send a further request, on the same connection or on a new one, to show that the
 * server kept its place in the byte stream and still serves. The form tests also check that
 * spilled uploads leave no file behind.
 */
#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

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
  // The test picks the file memory limit per request through this header; without it the limit is
  // 32 << 20 = 33554432 bytes. The value must start with a decimal number, since std::stoll throws
  // otherwise.
  std::string max = r.Header("X-Max-Memory");
  auto form = r.ParseMultipartForm(max.empty() ? 32 << 20 : std::stoll(max));
  if (!form) {
    WriteError(w, form.error().Text(), 400);
    return;
  }
  // A repeated parse must hand back the same form object, although the body is already consumed
  // and the limit is now 0. Both results are compared as pointers, so an equal but newly built
  // form would be answered with 500.
  auto again = r.ParseMultipartForm(0);
  if (!again || *again != *form) {
    WriteError(w, "second parse differs", 500);
    return;
  }
  std::string out = "charts=";
  // Each value is followed by a comma, the last one too: q1 and b1 give "charts=q1,b1,", and a
  // form without values gives just "charts=".
  for (const auto& v : r.FormValues("charts")) out += v + ",";
  out += "\n";
  for (const auto& [name, file] : (*form)->files) {
    auto in = file.Open();
    // Reads the whole file back through Open, so that the length printed next to the declared size
    // shows whether the stored content is complete, in memory and on disk alike.
    std::string content(std::istreambuf_iterator<char>(**in), {});
    out += name + ":" + file.filename() + ":" + std::to_string(file.size()) + ":" +
           (file.in_memory() ? "mem" : "disk") + ":" + std::to_string(content.size()) + ":" +
           content.substr(0, 8);
    if (!file.in_memory()) {
      out += ":" + file.temp_path();
      // The file has to exist while the handler runs. The marker becomes part of the path that the
      // test cuts out of the answer, where its check for digits fails on it.
      if (!std::filesystem::exists(file.temp_path())) out += "(missing)";
    }
    out += "\n";
  }
  w.Write(out);
}

// Builds the handler shared by the router-based tests. The returned lambda holds the router by
// shared_ptr, so the routes live as long as some copy of the handler does, well after this
// function has returned.
Handler TestHandler() {
  auto router = std::make_shared<Router>();
  auto add = [&](std::string method, std::string pattern, Handler h) {
    // ASSERT_TRUE returns from this lambda only. A route that fails to register marks the test as
    // failed, but the remaining routes are still added.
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
    // Answers with the body length and at most its first 12 bytes, which keeps expected strings
    // short: the 17 bytes of "--XyZb0undary--\r\n" come back as "read 17:--XyZb0undar".
    w.Write(read ? "read " + std::to_string(body.size()) + ":" + body.substr(0, 12)
                 : "error " + read.error().Text());
  });
  add("GET", "/throw", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  // An int does not derive from std::exception, so a server that caught only that type would let
  // this one escape. Together with /throw it covers both kinds of handler failure.
  add("GET", "/throw-other", [](ResponseWriter&, Request&) { throw 42; });
  // Throws from inside the callback that receives a part's header, so the exception has to pass
  // through the multipart reader before it gets to the server's own handling.
  add("POST", "/throw-in-part", [](ResponseWriter&, Request& r) {
    (void)r.body().ReadMultipart(
        [](const PartHeader&) -> bool { throw std::runtime_error("boom in a part"); },
        [](const char*, size_t) { return true; });
  });
  return [router](ResponseWriter& w, Request& r) { router->Serve(w, r); };
}

// Builds a complete POST whose Content-Length is computed from the body, so the framing is right
// even when the body is deliberately malformed for its content type.
std::string Post(std::string_view target, std::string_view content_type, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: t\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Bytes of a body that no handler read must not be taken for the start of the next request. If the
// 300000 'x' bytes stayed in the stream, the following POST would be parsed from the middle of
// them and the expected 405 would not come.
TEST(ServerTest, KeepsConnectionsInStepAcrossUnreadBodies) {
  TestServer server(TestHandler());
  RawConnection c(server.port());
  // A 404 and a 405 whose bodies the router never reads, then requests on the same connection.
  ASSERT_TRUE(c.Send(Post("/nothing", "text/plain", std::string(300000, 'x'))));
  EXPECT_EQ(c.Read().status, 404);
  ASSERT_TRUE(c.Send(Post("/ping", "application/json", "{}")));
  EXPECT_EQ(c.Read().status, 405);
  // The third request on the connection is the proof: it gets a proper 200 only if both earlier
  // bodies were skipped to their exact end.
  ASSERT_TRUE(c.Send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "pong");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r.headers.Has("Date"));
}

// Sends one request per case, most of them malformed or refused, and after each one asks for /ping
// separately. A case therefore fails also when its own answer is right but the server stopped
// serving afterwards.
TEST(ServerTest, AnswersBadInputAndKeepsServing) {
  TestServer server(TestHandler());
  // One header line with 1 << 20 = 1048576 bytes of value goes beyond what a single line may hold,
  // while header_lines below tests the limit on the sum of many shorter lines.
  std::string big_header =
      "GET /ping HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n";
  std::string big_line = "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n";
  // Many header lines, each below the line limit: up to 1 MiB in all is accepted.
  auto header_lines = [](size_t count) {
    std::string request = "GET /ping HTTP/1.1\r\nHost: t\r\n";
    for (size_t i = 0; i < count; ++i) {
      // A line is 8008 to 8010 bytes long, depending on the digits of its index. So 112 lines make
      // 897010 bytes, below 1 MiB (1048576), and 200 lines make 1601890 bytes, above it.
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
  // The accepted requests in this table matter as much as the refused ones: they mark where
  // refusal must stop. An escaped slash, for instance, is not decoded into a path separator or a
  // match for /ping but gives 404, whereas the invalid escape %zz is a 400.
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
      {"handler throws a non-exception", "GET /throw-other HTTP/1.1\r\nHost: t\r\n\r\n", 500, ""},
      {"multipart part receiver throws",
       MultipartRequest("/throw-in-part", {{"charts", "", "web"}}), 500, ""},
      {"two question marks", "GET /ping?a?b HTTP/1.1\r\nHost: t\r\n\r\n", 200, "pong"},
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
    // An empty expected body means "not compared", not "must be empty"; such cases check the
    // status alone.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(Exchange(server.port(), "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n").body, "pong");
  }
}

// Temporary files of the tests go to a private TMPDIR, which must be empty afterwards.
class ServerFormTest : public ::testing::Test {
 protected:
  // Runs before the test body creates its server, so TMPDIR already points at the private
  // directory when the first upload spills.
  void SetUp() override {
    // temp_directory_path itself consults TMPDIR, so the path has to be worked out before the
    // variable is changed. The process id keeps test processes that run at the same time out of
    // each other's directory.
    tmp_ = std::filesystem::temp_directory_path() / ("http-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  // The server is a local of the test body and is already destroyed here, so a file still present
  // was left behind by a request. The check must come before remove_all, which would delete the
  // evidence.
  void TearDown() override {
    EXPECT_TRUE(std::filesystem::is_empty(tmp_));
    ::unsetenv("TMPDIR");
    std::filesystem::remove_all(tmp_);
  }
  // Also read by the tests, which build from it the prefix that a spilled file's path must have.
  std::filesystem::path tmp_;
};

// The upload breaks off after its file has outgrown the memory limit, so the error path has a
// temporary file to remove. The test looks only at the answer; the emptiness check in TearDown
// catches a file that stayed.
TEST_F(ServerFormTest, TruncatedUploadIsABadRequestAndLeavesNoTemporaryFile) {
  TestServer server(TestHandler());
  std::string full = MultipartRequest("/form", {{"packages", "p.tgz", std::string(100000, 'z')}});
  // Inserts the field right behind the first CRLF, which ends the request line, making it the
  // first header field. The body and its length are not touched.
  full.insert(full.find("\r\n") + 2, "X-Max-Memory: 2048\r\n");
  {
    // The client goes away half-way through the body, after the file began to spill.
    RawConnection c(server.port());
    // Leaves off the last 50000 bytes, which include the closing delimiter. About half of the
    // 100000 file bytes still arrive, far more than the 2048 allowed in memory.
    ASSERT_TRUE(c.Send(full.substr(0, full.size() - 50000)));
    // Closes only the sending direction: the server sees the end of input in the middle of the
    // body, yet the client can still read the 400.
    c.ShutdownWrite();
    auto r = c.Read();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "multipart: malformed or truncated form data\n");
    // The promised rest of the body never came, so there is no point in the stream at which
    // another request could start, and the server has to close.
    EXPECT_TRUE(c.PeerClosed());
  }
  EXPECT_EQ(Exchange(server.port(), "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n").body, "pong");
}

// Checks in one request that query values come before body values, that files keep the order of
// their parts, that a directory in a filename is dropped ("dir/small.txt" becomes "small.txt"),
// and that a part without a name is left out. Two more requests cover the limit on values and a
// bad query.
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
  // The path contains a number not known beforehand, so it is cut out of the answer, from the
  // known prefix to the end of its line, and put back into the expected text below.
  std::string spilled = r.body.substr(at, r.body.find('\n', at) - at);
  EXPECT_EQ(r.body,
            "charts=q1,q2,b1,b2,\n"
            "small:small.txt:10:mem:10:01234567\n"
            "big:big.bin:5000:disk:5000:bbbbbbbb:" +
                spilled +
                "\n"
                "small:second.txt:3:mem:3:abc\n");
  // The comparison above holds for whatever was cut out, so the path needs its own check: after
  // the "multipart-" prefix only digits may follow. A "(missing)" appended by DumpForm fails here.
  EXPECT_TRUE(spilled.find_first_not_of("0123456789", temp_path.size()) == std::string::npos)
      << spilled;
  // The request is over: its temporary file is gone.
  EXPECT_FALSE(std::filesystem::exists(spilled));

  // Values have a budget of their own: max memory + 10 MiB.
  std::string too_large =
      MultipartRequest("/form", {{"charts", "", std::string((10 << 20) + 2049, 'v')}});
  // With 2048 bytes of file memory the values may take 2048 + 10485760 = 10487808 bytes. The value
  // sent has 10485760 + 2049 = 10487809, one byte more.
  too_large.insert(too_large.find("\r\n") + 2, "X-Max-Memory: 2048\r\n");
  auto refused = Exchange(server.port(), too_large);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "multipart: message too large\n");

  // A query that does not parse fails the form.
  auto bad_query = Exchange(server.port(), MultipartRequest("/form?a;b", {{"charts", "", "x"}}));
  EXPECT_EQ(bad_query.body, "invalid semicolon separator in query\n");
}

// httplib's multipart parser lost the first part when a read of the body ended inside the first
// delimiter line, and the whole form when reads were shorter than that line; small chunks of a
// chunked upload made such reads.
TEST_F(ServerFormTest, ChunkedUploadSplitInsideTheFirstDelimiterKeepsEveryPart) {
  // Sends the same form under several chunkings and expects the same dump each time, so where a
  // chunk ends must have no influence on the parts found.
  TestServer server(TestHandler());
  std::string body = testing::MultipartBody(
      "XyZb0undary", {{"charts", "", "web"}, {"packages", "p.tgz", std::string(300, 'p')}});
  // The body in chunks: the first ends at `first`, the others are `size` bytes long.
  auto chunked = [&](size_t first, size_t size) {
    std::string out =
        "POST /form HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
        "Content-Type: multipart/form-data; boundary=XyZb0undary\r\n\r\n";
    for (size_t at = 0; at < body.size();) {
      // The first chunk ends at `first` and later ones advance by `size`, cut off at the end of
      // the body. Both must be above zero: with zero the loop would not advance.
      size_t end = std::min(body.size(), at == 0 ? first : at + size);
      // Chunk sizes are written in hexadecimal without a prefix, so a 4096-byte chunk is announced
      // as "1000". The CRLF after the data belongs to the framing and is not counted.
      out += fmt::format("{:x}\r\n", end - at) + body.substr(at, end - at) + "\r\n";
      at = end;
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    std::string name;
    size_t first;
    size_t size;
  };
  // The first delimiter line is "--XyZb0undary\r\n": 13 characters, then CR at offset 13 and LF at
  // offset 14. A first chunk of 5 bytes stops at "--XyZ"; one of 14 bytes includes the CR but not
  // the LF.
  std::vector<Case> cases = {
      {"first chunk ends in the delimiter", 5, 4096},
      {"first chunk ends before the line feed", 14, 4096},
      {"chunks shorter than the delimiter", 3, 3},
      {"one byte at a time", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Exchange(server.port(), chunked(c.first, c.size));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "charts=web,\npackages:p.tgz:300:mem:300:pppppppp\n");
  }
}

// Answers have one form whatever the handler did: the status line, the fields sorted by name
// (case-insensitively; fields of one name in the order set), the length of the body sent, Date
// unless set, then Keep-Alive, or Connection: close when the connection ends; HEAD answers carry
// the fields without the body. Each request is followed by a last one on the same connection.
TEST(ServerTest, WritesAnswersInOneForm) {
  // Handlers set this fixed date so that whole answers can be compared as text; only
  // /generated-date leaves the field to the server.
  constexpr std::string_view kDate = "Mon, 02 Jan 2006 15:04:05 GMT";
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.path() != "/generated-date") w.header().Set("Date", kDate);
    // The fields are set out of order and with mixed case on purpose. The answer must list x-A,
    // X-b, X-B with the spelling of each kept, and replace the false length 999 by 2, the size of
    // "{}". Paths not named here, such as /x and /last, give an empty 200 without a Content-Type.
    if (r.path() == "/fields") {
      w.header().Set("X-b", "2");
      w.header().Set("x-A", "1");
      w.header().Set("Content-Length", "999");
      w.header().Add("X-B", "3");
      w.header().Set("Content-Type", "application/json");
      w.Write("{}");
    } else if (r.path() == "/no-content") {
      w.WriteHeader(204);
    } else if (r.path() == "/untyped") {
      w.WriteHeader(404);
      w.Write("gone");
    } else if (r.path() == "/generated-date") {
      w.Write("d");
    }
  });
  const std::string date = "Date: " + std::string(kDate) + "\r\n";
  const std::string keep_alive = "Keep-Alive: timeout=5, max=1000000\r\n";
  const std::string fields = "Content-Length: 2\r\nContent-Type: application/json\r\n" + date +
                             keep_alive + "x-A: 1\r\nX-b: 2\r\nX-B: 3\r\n\r\n";
  // Asks for the connection to be closed, so that ReadToClose ends soon after the last answer
  // instead of waiting for the keep-alive timeout.
  const std::string last_request = "GET /last HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  const std::string last_answer =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n" + date + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
    bool closes;  // the last request is not answered
  };
  std::vector<Case> cases = {
      {"fields and length", "GET /fields HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + fields + "{}", false},
      {"HEAD", "HEAD /fields HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\n" + fields, false},
      {"no body", "GET /no-content HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n" + date + keep_alive + "\r\n", false},
      {"body without a type", "GET /untyped HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n" +
           date + keep_alive + "\r\ngone",
       false},
      {"100-continue", "GET /x HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + date + keep_alive +
           "\r\n",
       false},
      {"Connection: close", "GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n" + date + "\r\n", true},
      {"HTTP/1.0", "GET /x HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n" + date + "\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    // Both requests go out in one piece, so the second is already waiting while the first is
    // answered. A body sent after a HEAD answer, or a wrong length, would show up as extra or
    // missing bytes before last_answer.
    ASSERT_TRUE(conn.Send(c.request + last_request));
    EXPECT_EQ(conn.ReadToClose(), c.answer + (c.closes ? "" : last_answer));
    EXPECT_TRUE(conn.closed());
  }
  auto generated = Exchange(server.port(), "GET /generated-date HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string generated_date = generated.headers.Get("Date");
  // The generated date can't be predicted, so only its shape is checked: the same 29 characters as
  // kDate, ending in GMT.
  EXPECT_EQ(generated_date.size(), kDate.size()) << generated_date;
  EXPECT_TRUE(generated_date.ends_with(" GMT")) << generated_date;
}

// The first server holds its port for the whole test, so the second Listen has to fail with the
// address in use. The address "8080" has no colon and must be refused as lacking a port, not read
// as a port number.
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

// Records the path of every request a handler ran and echoes its body, so a test can tell that
// nothing behind a refused request ran.
class Recorder {
 public:
  // The returned handler keeps a pointer to this Recorder, so the Recorder must outlive the
  // server. The tests ensure it by declaring the Recorder first, since locals are destroyed in
  // reverse order.
  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      {
        // The path is noted before the body is read, so a request whose body breaks later still
        // counts as having run. The lock covers only the append: a slow body doesn't hold up other
        // request threads.
        std::lock_guard<std::mutex> lock(mu_);
        ran_.push_back(r.path());
      }
      std::string body;
      auto read = r.body().Read([&](const char* d, size_t n) {
        body.append(d, n);
        return true;
      });
      w.Write(read ? "ran " + r.path() + " body=" + body : "error " + read.error().Text());
    };
  }
  // Hands over the recorded paths and empties the list in one step under the lock, so each case in
  // a table starts from nothing.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(ran_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> ran_;
};

// Unlike ordinary answers this form has neither Date nor Content-Length, and its fields are not
// sorted; the closing of the connection marks the end of the body.
std::string GoAnswer(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

// Requests whose head cannot be framed get exactly one answer, Go's, and the connection closes:
// neither they nor anything sent behind them reach a handler.
TEST(ServerFramingTest, RefusesUnframableHeadsWithOneAnswerAndCloses) {
  Recorder recorder;
  TestServer server(recorder.handler());
  const std::string bad = GoAnswer("400 Bad Request", "400 Bad Request");
  // The reason appears twice, in the status line and as the body, hence the same text for both
  // arguments.
  auto bad_because = [](std::string_view why) {
    std::string text = "400 Bad Request: " + std::string(why);
    return GoAnswer(text, text);
  };
  const std::string bad_name = bad_because("invalid header name");
  const std::string bad_value = bad_because("invalid header value");
  const std::string not_implemented =
      GoAnswer("501 Not Implemented", "Unsupported transfer encoding");
  // A complete, valid request used as a probe: it is placed behind or inside a bad one, and a
  // server that lost track of the framing would run it and leave "/smuggled" in the recorder.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  // The caller ends each field with its own CRLF; the CRLF added here is the empty line that
  // closes the head. Nothing adds a Content-Length, so a case states its framing in full.
  auto post = [](std::string_view fields, std::string_view body = "") {
    return "POST /x HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n" + std::string(body);
  };
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  };
  // Fields with a NUL are built with an explicit length of 10, as a plain literal would be cut at
  // the NUL. The length 9223372036854775808 is one more than a signed 64-bit integer can hold, so
  // it marks the edge of the accepted range.
  std::vector<Case> cases = {
      // Request line.
      {"junk after the version, header read as a request",
       "GET /x HTTP/1.1 junk\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"no version", "GET /x\r\nHost: t\r\n\r\n", bad},
      {"two spaces", "GET  /x HTTP/1.1\r\nHost: t\r\n\r\n", bad},
      {"empty line first", "\r\nGET /x HTTP/1.1\r\nHost: t\r\n\r\n" + smuggled, bad},
      {"control byte in target", "GET /x\x01y HTTP/1.1\r\nHost: t\r\n\r\n", bad},
      {"method not a token", "G(T /x HTTP/1.1\r\nHost: t\r\n\r\n", bad},
      {"version 2", "GET /x HTTP/2.0\r\nHost: t\r\n\r\n",
       GoAnswer("505 HTTP Version Not Supported: unsupported protocol version",
                "505 HTTP Version Not Supported: unsupported protocol version")},
      // Transfer codings other than "chunked" alone: the body's end is unknown.
      {"xchunked with a length",
       post("Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", "hello"), not_implemented},
      {"xchunked hiding a request", post("Transfer-Encoding: xchunked\r\n", smuggled),
       not_implemented},
      {"chunked, identity", post("Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n"),
       not_implemented},
      {"gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), not_implemented},
      {"two Transfer-Encoding fields",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       not_implemented},
      {"identity", post("Transfer-Encoding: identity\r\nContent-Length: 1\r\n", "a"),
       not_implemented},
      // Field syntax.
      {"NUL in a name", post(std::string("X-A\0b: 1\r\n", 10)), bad_name},
      {"control byte in a name", post("X-A\x01b: 1\r\n"), bad_name},
      {"space before the colon", post("X-A : 1\r\n"), bad_name},
      {"empty name", post(": 1\r\n"), bad_name},
      {"no colon", post("X-A\r\n"), bad},
      {"NUL in a value", post(std::string("X-A: a\0b\r\n", 10)), bad_value},
      {"bare CR in a value", post("X-A: a\rb\r\n"), bad_value},
      {"DEL in a value", post("X-A: a\x7f\r\n"), bad_value},
      {"obs-fold", post("X-A: a\r\n b\r\n"), bad},
      {"first field folded", "GET /x HTTP/1.1\r\n Host: t\r\n\r\n", bad},
      // Host.
      {"no Host on HTTP/1.1", "GET /x HTTP/1.1\r\n\r\n",
       bad_because("missing required Host header")},
      {"two Hosts", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", bad},
      {"two Hosts on HTTP/1.0", "GET /x HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", bad},
      {"space in Host", "GET /x HTTP/1.1\r\nHost: a b\r\n\r\n",
       bad_because("malformed Host header")},
      // Content-Length.
      {"length beyond 64 bits", post("Content-Length: 99999999999999999999\r\n"), bad},
      {"length of 2^63", post("Content-Length: 9223372036854775808\r\n"), bad},
      {"negative length", post("Content-Length: -1\r\n"), bad},
      {"signed length", post("Content-Length: +1\r\n", "a"), bad},
      {"length list", post("Content-Length: 1, 1\r\n", "a"), bad},
      {"two lengths", post("Content-Length: 1\r\nContent-Length: 2\r\n", "ab"), bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.Send(c.request));
    // Compares everything received until the close, so a second answer behind the expected one
    // would fail the case as surely as a wrong first one.
    EXPECT_EQ(conn.ReadToClose(), c.answer);
    EXPECT_TRUE(conn.closed());
    EXPECT_EQ(recorder.Take(), std::vector<std::string>{});
  }
}

// Requests that frame correctly, some in unusual ways, and bodies whose framing breaks later.
TEST(ServerFramingTest, ReadsBodiesByTheirFramingOnly) {
  Recorder recorder;
  TestServer server(recorder.handler());
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  auto post = [](std::string_view fields, std::string_view body = "") {
    return "POST /x HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n" + std::string(body);
  };
  auto chunked = [&](std::string_view body) {
    return post("Transfer-Encoding: chunked\r\n", body);
  };
  struct Answer {
    int status;
    std::string body;
  };
  struct Case {
    std::string name;
    std::string request;
    std::vector<Answer> answers;
    // Says both that each answer carries Connection: close and that the server then really closes;
    // when false, neither may happen.
    bool closes;
    std::vector<std::string> ran;
  };
  const Answer broken = {400, "400 Bad Request"};
  // In the trailer case the chunks of 3 and 1 bytes join to "abcd", while the extension, the white
  // space after the sizes and the X-T trailer are consumed without reaching the body. When both
  // framings are given, the chunks decide on HTTP/1.1, so the length of 100 is ignored; HTTP/1.0
  // ignores the coding and takes the 3 bytes that Content-Length states.
  std::vector<Case> cases = {
      {"chunked", chunked("3\r\nabc\r\n0\r\n\r\n"), {{200, "ran /x body=abc"}}, false, {"/x"}},
      {"coding named in capitals",
       post("Transfer-Encoding: Chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"),
       {{200, "ran /x body=abc"}},
       false,
       {"/x"}},
      {"extension, trailer and white space",
       chunked("3;a=b \r\nabc\r\n1\t\r\nd\r\n0\r\nX-T: 1\r\n\r\n"),
       {{200, "ran /x body=abcd"}},
       false,
       {"/x"}},
      {"coding wins over length, then the connection ends",
       post("Transfer-Encoding: chunked\r\nContent-Length: 100\r\n",
            "3\r\nabc\r\n0\r\n\r\n" + smuggled),
       {{200, "ran /x body=abc"}},
       true,
       {"/x"}},
      {"HTTP/1.0 has no codings",
       "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
       {{200, "ran /x body=abc"}},
       true,
       {"/x"}},
      {"GET body read, then the next request",
       "GET /x HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + smuggled,
       {{200, "ran /x body=abc"}, {200, "ran /smuggled body="}},
       false,
       {"/x", "/smuggled"}},
      {"equal lengths",
       post("Content-Length: 1\r\nContent-Length: 1\r\n", "a"),
       {{200, "ran /x body=a"}},
       false,
       {"/x"}},
      {"bare LF line ends", "GET /x HTTP/1.1\nHost: t\n\n", {{200, "ran /x body="}}, false, {"/x"}},
      {"HTTP/1.2 is 1.x",
       "GET /x HTTP/1.2\r\nHost: t\r\n\r\n",
       {{200, "ran /x body="}},
       false,
       {"/x"}},
      {"tab and obs-text in a value",
       post("X-A: a\tb\xff\r\n"),
       {{200, "ran /x body="}},
       false,
       {"/x"}},
      {"Connection: close",
       "GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       {{200, "ran /x body="}},
       true,
       {"/x"}},
      // Broken chunks fail the read at once; the answer is 400 whatever the handler wrote.
      {"negative chunk size",
       chunked("-5\r\nhello\r\n0\r\n\r\n" + smuggled),
       {broken},
       true,
       {"/x"}},
      {"chunk size not hex", chunked("zz\r\n"), {broken}, true, {"/x"}},
      {"chunk size 0x3", chunked("0x3\r\nabc\r\n0\r\n\r\n"), {broken}, true, {"/x"}},
      {"chunk size beyond 64 bits", chunked("1ffffffffffffffff\r\n"), {broken}, true, {"/x"}},
      {"chunk without CRLF", chunked("3\r\nabcX\r\n0\r\n\r\n" + smuggled), {broken}, true, {"/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.Send(c.request));
    for (const auto& want : c.answers) {
      auto r = conn.Read();
      EXPECT_EQ(r.status, want.status);
      EXPECT_EQ(r.body, want.body);
      EXPECT_EQ(r.headers.Get("Connection") == "close", c.closes);
    }
    // A copy, because the follow-up request below adds its own path to the expected list.
    std::vector<std::string> ran = c.ran;
    if (c.closes) {
      // Bytes sent behind the request, such as the probe, must go unanswered: after the listed
      // answers the stream has to end.
      EXPECT_TRUE(conn.PeerClosed());
    } else {
      // Still in step: the next request on the connection is answered.
      ASSERT_TRUE(conn.Send("GET /next HTTP/1.1\r\nHost: t\r\n\r\n"));
      EXPECT_EQ(conn.Read().body, "ran /next body=");
      ran.push_back("/next");
    }
    EXPECT_EQ(recorder.Take(), ran);
  }
}

// 1,500 clients that each sent half a head and wait hold no request thread: another client's
// request is answered at once. Kept-alive connections that stall in their next head, after an
// answer, are held the same way.
TEST(ServerSlowClientTest, HalfSentHeadsDoNotStarveOtherClients) {
  constexpr int kSlow = 1500;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // Client and server share this process, so each connection takes two descriptors: 2 * 1500 + 256
  // = 3256, where 256 leaves room for everything else. Only the soft limit is raised, and no
  // further than the hard limit; the assertion below stops the test if that is too little.
  if (files.rlim_cur < 2 * kSlow + 256) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * kSlow + 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GE(files.rlim_cur, 2 * kSlow + 256) << "too few file descriptors for this test";
  // On Linux /proc/self/task has one entry per thread of the process, so this counts the server's
  // threads together with the test's.
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };

  struct Case {
    std::string name;
    bool answered_before;  // each slow client had one request answered on its connection
  };
  std::vector<Case> cases = {{"new connections", false}, {"kept-alive connections", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    TestServer server(recorder.handler());
    // The server's own threads and one request thread are running.
    ASSERT_EQ(Exchange(server.port(), "GET /warm HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    auto threads_before = threads();
    // Declared after the server and therefore destroyed before it: the stalled clients disconnect
    // before the server shuts down.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < kSlow; ++i) {
      slow.push_back(std::make_unique<RawConnection>(server.port()));
      if (c.answered_before) {
        ASSERT_TRUE(slow.back()->Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
        // Waiting for each answer before going on keeps the requests strictly one after another,
        // which makes the recorded order predictable.
        ASSERT_EQ(slow.back()->Read().body, "ran /first body=");
      }
    }
    // Requests answered one after another may have started a thread or two.
    if (c.answered_before) threads_before = threads();
    // The head stops in the middle of the name "Host", so the server can neither run the request
    // nor refuse it and has to keep waiting.
    for (auto& conn : slow) ASSERT_TRUE(conn->Send("GET /slow HTTP/1.1\r\nHo"));
    auto start = std::chrono::steady_clock::now();
    auto r = Exchange(server.port(), "GET /api/v2/ HTTP/1.1\r\nHost: x\r\n\r\n");
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ran /api/v2/ body=");
    EXPECT_LT(elapsed, std::chrono::seconds(1));
    // The waiting heads started no thread (the request may, if it came before the last
    // request's thread was waiting again).
    EXPECT_LE(threads(), threads_before + 1);
    // The exact list of paths that ran: /warm, then 1500 times /first in the kept-alive case, then
    // the one prompt request. /slow must be absent, because none of those heads was ever
    // completed.
    std::vector<std::string> ran = {"/warm"};
    if (c.answered_before) ran.insert(ran.end(), kSlow, "/first");
    ran.push_back("/api/v2/");
    EXPECT_EQ(recorder.Take(), ran);
  }
}

}  // namespace
}  // namespace zarn::http
