/*
 * Checks the Docker backend in two layers. Tables of cases cover the text helpers that scan
 * progress streams, parse host strings and encode registry credentials. The client itself runs
 * against FakeDaemon, an HTTP server inside the test process: a test sets the answer fields, gets
 * a client from Backend, performs an operation and then examines the requests recorded in `seen`.
 * Pings are counted apart from those requests, which lets the tests tell version negotiation from
 * real work. Failures are checked as an outer message for the failed step plus the cause beneath
 * it.
 */
#include "deployment/runtime/container_docker.h"

#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/golang/base64.h"
#include "platform/http/server.h"
#include "support/scoped_env.h"
#include "unit/platform/http/http_test_util.h"

namespace zarn::deployment {
namespace {

TEST(DetectErrorMessageTest, FindsTheFirstErrorOfAProgressStream) {
  struct Case {
    const char* name;
    std::string stream;
    // Kept apart from the text because an error can have an empty text, as an errorDetail without
    // a message does.
    bool has_error;
    std::string error;
  };
  // A stream is a run of JSON objects with or without white space between them. The last case has
  // text that is not JSON after the first error; it passes only because the scan stops there, as
  // reading on would give the malformed-stream error instead.
  const Case cases[] = {
      {"empty", "", false, ""},
      {"only white space", " \r\n\t", false, ""},
      {"progress without errors",
       "{\"status\":\"Pulling from team/app\",\"id\":\"v2\"}\r\n"
       "{\"status\":\"Downloading\",\"progressDetail\":{\"current\":1,\"total\":2},\"id\":\"9c\"}"
       "\r\n"
       "{\"status\":\"Status: Downloaded newer image for x/y:v2\"}\r\n",
       false, ""},
      {"messages back to back without line ends", "{\"status\":\"a\"}{\"status\":\"b\"}", false,
       ""},
      {"errorDetail after progress",
       "{\"status\":\"Pulling fs layer\",\"id\":\"a8\"}\r\n"
       "{\"errorDetail\":{\"message\":\"filesystem layer verification failed\"},"
       "\"error\":\"filesystem layer verification failed\"}\r\n",
       true, "filesystem layer verification failed"},
      {"errorDetail message wins over error",
       "{\"errorDetail\":{\"message\":\"detail text\"},\"error\":\"other text\"}", true,
       "detail text"},
      {"errorDetail without message is an empty error", "{\"errorDetail\":{}}", true, ""},
      {"error string only", "{\"status\":\"x\"}\n{\"error\":\"no matching manifest\"}", true,
       "no matching manifest"},
      {"empty error string and null errorDetail are no error",
       "{\"error\":\"\",\"errorDetail\":null}\n{\"status\":\"done\"}", false, ""},
      {"the first error ends the scan",
       "{\"error\":\"first\"}\n{\"error\":\"second\"}\nnot json at all", true, "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = detectErrorMessage(c.stream);
    ASSERT_EQ(static_cast<bool>(err), c.has_error) << err.Text();
    if (err) {
      EXPECT_EQ(err.Text(), c.error);
    }
  }
}

TEST(DetectErrorMessageTest, MalformedStreamsAreErrors) {
  // The streams are an object cut off in the middle, stray text after a valid message, and two
  // values that are valid JSON but not objects. A valid first message must not hide what follows
  // it.
  for (const std::string stream :
       {"{\"status\":\"a\"}\n{\"status\":", "{\"status\":\"a\"}\ngarbage", "[1,2]", "\"text\""}) {
    SCOPED_TRACE(stream);
    Error err = detectErrorMessage(stream);
    ASSERT_TRUE(err);
    // Only the prefix is fixed; what follows depends on the stream.
    EXPECT_TRUE(err.Text().starts_with("invalid progress message: ")) << err.Text();
  }
}

TEST(ParseDockerHostTest, AcceptsUnixAndTcpForms) {
  struct Case {
    std::string host;
    // Decides the port when the host names none: 2375 without TLS and 2376 with it. A port in the
    // host text is kept.
    bool tls;
    std::string proto, addr, base_path;
  };
  // A unix address keeps its leading slash and any spaces, an IPv6 address keeps its brackets, and
  // a base path keeps its trailing slash. The http scheme is reported as tcp.
  const Case cases[] = {
      {"unix:///var/run/docker.sock", false, "unix", "/var/run/docker.sock", ""},
      {"unix:///tmp/x y/d.sock", false, "unix", "/tmp/x y/d.sock", ""},
      {"tcp://127.0.0.1:2375", false, "tcp", "127.0.0.1:2375", ""},
      {"tcp://dockerhost", false, "tcp", "dockerhost:2375", ""},
      {"tcp://dockerhost", true, "tcp", "dockerhost:2376", ""},
      {"tcp://[::1]:4243", false, "tcp", "[::1]:4243", ""},
      {"tcp://10.0.0.1:2376/base/", false, "tcp", "10.0.0.1:2376", "/base/"},
      {"http://h:80", false, "tcp", "h:80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto parsed = ParseDockerHost(c.host, c.tls);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(parsed->proto, c.proto);
    EXPECT_EQ(parsed->addr, c.addr);
    EXPECT_EQ(parsed->base_path, c.base_path);
  }
}

TEST(ParseDockerHostTest, RejectsInvalidHosts) {
  // Two kinds of failure: text that cannot be split into a scheme and a usable address is quoted
  // whole, while a well-formed host with another scheme is refused by the scheme's name. Port
  // 99999 belongs to the first kind, as ports end at 65535.
  const std::pair<std::string, std::string> cases[] = {
      {"/var/run/docker.sock", "unable to parse docker host `/var/run/docker.sock`"},
      {"not a host", "unable to parse docker host `not a host`"},
      {"://x", "unable to parse docker host `://x`"},
      {"unix://", "unable to parse docker host `unix://`"},
      {"tcp://", "unable to parse docker host `tcp://`"},
      {"tcp://h:port", "unable to parse docker host `tcp://h:port`"},
      {"tcp://h:99999", "unable to parse docker host `tcp://h:99999`"},
      {"ssh://me@host", "protocol not supported: ssh"},
      {"npipe:////./pipe/docker_engine", "protocol not supported: npipe"},
  };
  for (const auto& [host, message] : cases) {
    SCOPED_TRACE(host);
    auto parsed = ParseDockerHost(host);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Text(), message);
  }
}

TEST(NewContainerDaemonDockerTest, InvalidDockerHostFailsToConnect) {
  // ScopedEnv lives inside the lambda, so the override spans the construction and not the checks
  // after it.
  auto daemon = [] {
    testing::ScopedEnv host("DOCKER_HOST", "not-a-host");
    return NewContainerDaemonDocker();
  }();
  ASSERT_FALSE(daemon);
  // GetMessage gives the outermost message alone, while Text also includes the cause, which is
  // where the rejected host appears.
  EXPECT_EQ(GetMessage(daemon.error()), "to connect to the Docker daemon");
  EXPECT_NE(daemon.error().Text().find("unable to parse docker host `not-a-host`"),
            std::string::npos);
}

TEST(EncodeRegistryAuthTest, UrlSafePaddedJsonOfPasswordThenUser) {
  struct Case {
    RegistryAuth auth;
    std::string json;
  };
  // ">>>" and "~~~" give "+" and "/" in standard base64; the daemon would drop such a header.
  const Case cases[] = {
      {{"testuser", "testpass"}, R"({"password":"testpass","username":"testuser"})"},
      {{"u", ">>>~~~"}, R"({"password":">>>~~~","username":"u"})"},
      {{"a\"b", "p\\w\n"}, R"({"password":"p\\w\n","username":"a\"b"})"},
      {{"", ""}, R"({"password":"","username":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string encoded = EncodeRegistryAuth(c.auth);
    EXPECT_EQ(encoded.find_first_of("+/"), std::string::npos) << encoded;
    // Padding makes the length a multiple of four. The JSON with both fields empty has 29 bytes,
    // which encode to 39 characters and one "=".
    EXPECT_EQ(encoded.size() % 4, 0u) << encoded;
    auto decoded = golang::Base64Decode(encoded, golang::Base64Encoding::kURL);
    ASSERT_TRUE(decoded) << decoded.error().Text();
    // Compares the exact text, so the key order matters: password comes before username, although
    // RegistryAuth is filled with the user first.
    EXPECT_EQ(*decoded, c.json);
  }
  // Shows that the second case has something to prove: the same JSON in the standard alphabet does
  // contain one of the two characters, so their absence above comes from the URL alphabet.
  EXPECT_NE(golang::Base64Encode(R"({"password":">>>~~~","username":"u"})").find_first_of("+/"),
            std::string::npos);
}

// A fake daemon on 127.0.0.1: answers /_ping with a configurable Api-Version and records what
// every other request carried.
class FakeDaemon {
 public:
  // What one request carried. The tests read an empty header field as a header that was not sent.
  struct Seen {
    std::string method, path, raw_query, auth, content_type, content_length, body;
  };

  FakeDaemon() : server_([this](http::ResponseWriter& w, http::Request& r) { Handle(w, r); }) {}

  // Each call makes a new client that has negotiated nothing yet, so a test that counts pings over
  // several operations must keep one backend. An empty `pinned` leaves the version to negotiation.
  // The host text built here always parses, hence the unchecked dereference.
  ContainerDaemonDocker Backend(const std::string& pinned = "") const {
    DockerClientConfig config;
    config.host_text = "tcp://127.0.0.1:" + std::to_string(server_.port());
    config.host = *ParseDockerHost(config.host_text);
    config.pinned_version = pinned;
    return ContainerDaemonDocker(config);
  }

  // The handler holds this while it reads the answer fields and records a request. A test that
  // changes those fields after the client has begun to use the daemon has to hold it too.
  std::mutex mu;
  std::string api_version = "1.41";  // "" = no header
  std::string max_version = "1.41";  // versions above are "too new"
  std::string answer_body = "[]";
  int answer_status = 200;
  int pings = 0;
  std::vector<Seen> seen;

 private:
  void Handle(http::ResponseWriter& w, http::Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    // Headers have to be set before the first write, which sends them.
    if (!api_version.empty()) w.header().Set("Api-Version", api_version);
    // Returns before anything is recorded, so `seen` holds no pings and an empty `seen` means that
    // nothing but pings arrived.
    if (r.path() == "/_ping") {
      ++pings;
      w.Write("OK");
      return;
    }
    Seen s{r.method(),
           r.path(),
           r.raw_query(),
           r.Header("X-Registry-Auth"),
           r.Header("Content-Type"),
           r.Header("Content-Length"),
           ""};
    (void)r.body().Read([&s](const char* data, size_t size) {
      // The body can arrive in several pieces, as a chunked upload does, so they are joined before
      // the request is recorded.
      s.body.append(data, size);
      return true;
    });
    // Recorded before the version check, so a refused request counts as well; the renegotiation
    // test relies on finding it.
    seen.push_back(s);
    // For "/v1.41/images/json" the next slash is at position 6, so this takes 4 characters from
    // position 2, "1.41". For a path without the version prefix the result is not used.
    std::string version = r.path().substr(2, r.path().find('/', 1) - 2);
    if (r.path().starts_with("/v") && CompareAPIVersions(version, max_version) > 0) {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(400);
      w.Write("{\"message\":\"client version " + version +
              " is too new. Maximum supported API version is " + max_version + "\"}");
      return;
    }
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(answer_status);
    w.Write(answer_body);
  }

  // Declared last, so the mutex and the answer fields exist before the server can call Handle and
  // are destroyed after it.
  testing::TestServer server_;
};

TEST(DockerClientTest, NegotiatesTheVersionOnFirstUse) {
  struct Case {
    const char* name;
    std::string daemon_version;  // Api-Version header of the ping
    std::string pinned;
    std::string want;  // version prefix of the request, "" = failure
  };
  // The client settles on the lower of the daemon's version and its own newest one. A pinned
  // version is used as it is, without asking.
  const Case cases[] = {
      {"daemon older than us", "1.41", "", "1.41"},
      {"daemon newer than us", "1.52", "", kDockerNewestAPIVersion},
      {"no header means the oldest version", "", "", "1.24"},
      {"pinned skips the ping", "1.41", "1.40", "1.40"},
      {"daemon below our floor", "1.12", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon;
    daemon.api_version = c.daemon_version;
    // High enough that the fake does not refuse any version tried here, which leaves the outcome
    // to negotiation alone.
    daemon.max_version = "1.99";
    auto backend = daemon.Backend(c.pinned);
    auto images = backend.GetImages();
    // The second call checks that the negotiated version is remembered: two requests, but still
    // one ping.
    auto again = backend.GetImages();
    if (c.want.empty()) {
      ASSERT_FALSE(images);
      EXPECT_EQ(GetMessage(images.error()), "failed to get the container image list");
      // The daemon's version is too old to talk to, so the client must give up after the ping
      // without sending the image request.
      EXPECT_TRUE(daemon.seen.empty());
      continue;
    }
    ASSERT_TRUE(images) << images.error().Text();
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(daemon.pings, c.pinned.empty() ? 1 : 0);
    ASSERT_EQ(daemon.seen.size(), 2u);
    EXPECT_EQ(daemon.seen[0].path, "/v" + c.want + "/images/json");
    EXPECT_EQ(daemon.seen[1].path, "/v" + c.want + "/images/json");
  }
}

TEST(DockerClientTest, RenegotiatesAfterTheDaemonRefusesTheVersion) {
  FakeDaemon daemon;
  daemon.api_version = "1.45";
  daemon.max_version = "1.45";
  auto backend = daemon.Backend();
  ASSERT_TRUE(backend.GetImages());
  // The daemon is replaced by an older one while we run.
  {
    // Both fields change together: api_version is what a new ping reports, and max_version is what
    // makes the fake refuse the version the client still remembers.
    std::lock_guard<std::mutex> lock(daemon.mu);
    daemon.api_version = "1.41";
    daemon.max_version = "1.41";
  }
  auto images = backend.GetImages();
  ASSERT_TRUE(images) << images.error().Text();
  // The second call goes out as 1.45 and is refused, a second ping reports 1.41, and the request
  // is repeated with that. Together with the first call this makes three recorded requests, and
  // the caller sees no error.
  EXPECT_EQ(daemon.pings, 2);
  ASSERT_EQ(daemon.seen.size(), 3u);
  EXPECT_EQ(daemon.seen[1].path, "/v1.45/images/json");
  EXPECT_EQ(daemon.seen[2].path, "/v1.41/images/json");
  EXPECT_EQ(backend.client.APIVersion(), "1.41");
}

TEST(DockerClientTest, PinnedVersionRefusedIsTheDaemonsMessage) {
  FakeDaemon daemon;
  // The fake's default maximum is 1.41, so 1.44 is refused. The caller chose the version, so the
  // refusal is reported to it instead of being settled by a lower version.
  auto backend = daemon.Backend("1.44");
  auto images = backend.GetImages();
  ASSERT_FALSE(images);
  EXPECT_EQ(GetMessage(images.error()), "failed to get the container image list");
  EXPECT_NE(images.error().Text().find("Error response from daemon: client version 1.44 is too "
                                       "new. Maximum supported API version is 1.41"),
            std::string::npos)
      << images.error().Text();
}

TEST(ContainerDaemonDockerTest, ListsOneNamePerRepoTag) {
  FakeDaemon daemon;
  // The first image yields two names, one for each tag. The placeholder tag and a null, missing or
  // empty RepoTags yield none, even where a digest is present. The last entry checks that a
  // registry port survives in the name.
  daemon.answer_body = R"([
    {"Id":"sha256:1","RepoTags":["a:1","b:2"],"RepoDigests":null},
    {"Id":"sha256:2","RepoTags":["<none>:<none>"],"RepoDigests":["<none>@<none>"]},
    {"Id":"sha256:3","RepoTags":null,"RepoDigests":["x@sha256:ab"]},
    {"Id":"sha256:4"},
    {"Id":"sha256:5","RepoTags":[]},
    {"Id":"sha256:6","RepoTags":["localhost:5000/x/y:3"]}])";
  auto images = daemon.Backend().GetImages();
  ASSERT_TRUE(images) << images.error().Text();
  std::string names;
  for (const auto& i : *images) names += i.name + " ";
  EXPECT_EQ(names, "a:1 b:2 localhost:5000/x/y:3 ");
}

TEST(ContainerDaemonDockerTest, PullAsksForOneTagAndSendsCredentialsOnlyWhenGiven) {
  struct Case {
    std::string image;
    std::optional<RegistryAuth> auth;
    std::string query;
  };
  const Case cases[] = {
      {"127.0.0.1:5000/team/app:v1", std::nullopt,
       "fromImage=127.0.0.1%3A5000%2Fteam%2Fapp&tag=v1"},
      {"127.0.0.1:5000/team/app", RegistryAuth{"u", "p"},
       "fromImage=127.0.0.1%3A5000%2Fteam%2Fapp&tag=latest"},
      {"busybox", std::nullopt, "fromImage=busybox&tag=latest"},
      {"x/y@sha256:abcd", std::nullopt, "fromImage=x%2Fy&tag=sha256%3Aabcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    FakeDaemon daemon;
    daemon.answer_body = "{\"status\":\"Pulling\"}\r\n{\"status\":\"done\"}\r\n";
    auto out = daemon.Backend().PullImage(c.image, c.auth);
    ASSERT_TRUE(out) << out.error().Text();
    // The whole progress stream is returned, without its final line end.
    EXPECT_EQ(*out, "{\"status\":\"Pulling\"}\r\n{\"status\":\"done\"}");
    ASSERT_EQ(daemon.seen.size(), 1u);
    EXPECT_EQ(daemon.seen[0].method, "POST");
    EXPECT_EQ(daemon.seen[0].path, "/v1.41/images/create");
    EXPECT_EQ(daemon.seen[0].raw_query, c.query);
    EXPECT_EQ(daemon.seen[0].auth, c.auth ? EncodeRegistryAuth(*c.auth) : "");
  }
}

TEST(ContainerDaemonDockerTest, PullFailuresInAndBeforeTheStream) {
  struct Case {
    int status;
    std::string body, message, text;
  };
  // A pull can fail twice over: the daemon may refuse it with an error status, or accept it with
  // 200 and report the error within the stream. The outer message tells the two apart.
  const Case cases[] = {
      {200, "{\"status\":\"a\"}\r\n{\"errorDetail\":{\"message\":\"layer broke\"},\"error\":\"x\"}",
       "failed to pull an image", "layer broke"},
      {200, "{\"error\":\"no matching manifest for linux/amd64\"}", "failed to pull an image",
       "no matching manifest for linux/amd64"},
      {500, "{\"message\":\"unauthorized: authentication required\"}",
       "failed to initiate an image pull",
       "Error response from daemon: unauthorized: authentication required"},
      {404, "{\"message\":\"manifest unknown\"}", "failed to initiate an image pull",
       "Error response from daemon: manifest unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeDaemon daemon;
    daemon.answer_status = c.status;
    daemon.answer_body = c.body;
    auto out = daemon.Backend().PullImage("x/y:1", std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(GetMessage(out.error()), c.message);
    // Unwrap removes the outer message, so this compares the cause exactly. Refusals carry the
    // daemon prefix, while errors from the stream come through bare.
    EXPECT_EQ(out.error().Unwrap().Text(), c.text);
  }
}

TEST(ContainerDaemonDockerTest, LoadStreamsATarBodyChunked) {
  FakeDaemon daemon;
  daemon.answer_body = "{\"stream\":\"Loaded image: x/y:1\\n\"}\r\n";
  std::string archive(300000, 'a');
  // The letters repeat every 26 bytes and 7000 is not a multiple of 26, so neighbouring pieces
  // begin with different letters and a lost or swapped piece changes the body.
  for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>('a' + i % 26);
  size_t offset = 0;
  auto out = daemon.Backend().LoadImageStream([&](char* buf, size_t size) -> Result<size_t> {
    // The limit of 7000 forces short reads if the buffer is larger, which the upload must not
    // mistake for the end. Once the offset reaches 300000 this returns 0, and that ends the
    // stream.
    size_t n = std::min<size_t>({size, archive.size() - offset, 7000});
    std::copy_n(archive.data() + offset, n, buf);
    offset += n;
    return n;
  });
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "{\"stream\":\"Loaded image: x/y:1\\n\"}");
  ASSERT_EQ(daemon.seen.size(), 1u);
  EXPECT_EQ(daemon.seen[0].path, "/v1.41/images/load");
  EXPECT_EQ(daemon.seen[0].raw_query, "quiet=1");
  EXPECT_EQ(daemon.seen[0].content_type, "application/x-tar");
  EXPECT_EQ(daemon.seen[0].content_length, "");  // chunked: the size is not known up front
  // Compares inside EXPECT_TRUE, so a failure prints the received size rather than two texts of
  // 300000 characters.
  EXPECT_TRUE(daemon.seen[0].body == archive) << daemon.seen[0].body.size();
}

TEST(ContainerDaemonDockerTest, LoadReaderFailureEndsTheUpload) {
  FakeDaemon daemon;
  int calls = 0;
  auto out = daemon.Backend().LoadImageStream([&](char* buf, size_t size) -> Result<size_t> {
    // Two reads succeed before the failure, so the error comes after data has already been handed
    // over.
    if (++calls > 2) return std::unexpected(PlainError("converter broke"));
    std::fill_n(buf, std::min<size_t>(size, 100), 'x');
    return std::min<size_t>(size, 100);
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(GetMessage(out.error()), "failed to initiate an image file load");
  // The reader's own error must come through as the cause, not a connection error that results
  // from breaking off the upload.
  EXPECT_EQ(out.error().Unwrap().Text(), "converter broke");
}

TEST(ContainerDaemonDockerTest, ImportOfAMissingFileFailsToOpen) {
  FakeDaemon daemon;
  auto out = daemon.Backend().ImportDockerArchiveImage("/nonexistent/image.tar");
  ASSERT_FALSE(out);
  EXPECT_EQ(GetMessage(out.error()), "failed to open an image file");
  // The file is opened before the image request is sent, so the daemon records nothing.
  EXPECT_TRUE(daemon.seen.empty());
}

TEST(ContainerDaemonDockerTest, TagSplitsTheTargetIntoRepoAndTag) {
  struct Case {
    std::string target, query;
  };
  const Case cases[] = {
      {"127.0.0.1:5000/team/app:v2", "repo=127.0.0.1%3A5000%2Fteam%2Fapp&tag=v2"},
      {"team/app", "repo=team%2Fapp&tag=latest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    FakeDaemon daemon;
    // The backend must take 201 with an empty body as success; there is no JSON to read in it.
    daemon.answer_status = 201;
    daemon.answer_body = "";
    ASSERT_TRUE(daemon.Backend().TagImage("src/img:1", c.target));
    ASSERT_EQ(daemon.seen.size(), 1u);
    // The source image stands in the path with its slash and colon unescaped, while the target is
    // split and percent-encoded in the query.
    EXPECT_EQ(daemon.seen[0].path, "/v1.41/images/src/img:1/tag");
    EXPECT_EQ(daemon.seen[0].raw_query, c.query);
  }
  FakeDaemon daemon;
  daemon.answer_status = 404;
  daemon.answer_body = "{\"message\":\"No such image: src/img:1\"}";
  auto tagged = daemon.Backend().TagImage("src/img:1", "x:y");
  ASSERT_FALSE(tagged);
  EXPECT_EQ(GetMessage(tagged.error()), "failed to tag an image");
  EXPECT_EQ(tagged.error().Unwrap().Text(), "Error response from daemon: No such image: src/img:1");
}

}  // namespace
}  // namespace zarn::deployment
