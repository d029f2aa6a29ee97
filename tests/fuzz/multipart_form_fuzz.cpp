// Fuzzes the multipart form reader on the server's path: the connection stream decodes the body
// framing, httplib's request loop parses the parts, and ReadMultipartForm, through
// Request::ParseMultipartForm, collects them. Input: byte 0 picks the memory limit for files
// (small ones make files spill to temporary files in a private folder), byte 1 a chunk size and
// bytes 2-3 where the first chunk ends; then a line with the Content-Type (boundary included),
// then the body. The body is served twice: chunked as chosen, and with a Content-Length. Checks: a
// refusal says why; in-memory files stay within the limit; every file opens with its size; both
// framings give the same form or the same refusal; no temporary file outlives its request.

#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/http/connection_stream.h"
#include "platform/http/request.h"
#include "platform/http/request_head.h"

namespace {

namespace fs = std::filesystem;

void Require(bool ok) {
  if (!ok) std::abort();
}

// The body of a request as the server hands it to handlers: multipart reads go through httplib's
// content reader.
class ReaderBody : public zarn::http::BodySource {
 public:
  explicit ReaderBody(const httplib::ContentReader& reader) : reader_(reader) {}

  zarn::Result<void> Read(const zarn::http::ContentReceiver&) override {
    return std::unexpected(zarn::PlainError("raw reads are not fuzzed"));
  }
  zarn::Result<void> ReadMultipart(const zarn::http::PartHeaderReceiver& on_part,
                                   const zarn::http::ContentReceiver& on_data) override {
    bool stopped = false;
    bool ok = reader_(
        [&](const httplib::MultipartFormData& part) {
          stopped = !on_part({part.name, part.filename, part.content_type});
          return !stopped;
        },
        [&](const char* data, size_t size) {
          stopped = !on_data(data, size);
          return !stopped;
        });
    if (!ok) {
      return std::unexpected(zarn::PlainError(stopped ? "http: body reading stopped"
                                                      : "multipart: malformed or truncated"));
    }
    return {};
  }

 private:
  const httplib::ContentReader& reader_;
};

class FuzzServer : public httplib::Server {
 public:
  void Run(httplib::Stream& stream) {
    bool closed = false;
    (void)process_request(stream, true, closed, nullptr);
  }
};

struct Workspace {
  std::string tmp;
  Workspace() {
    std::string tmpl = (fs::temp_directory_path() / "multipart-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    tmp = tmpl;
    setenv("TMPDIR", tmp.c_str(), 1);
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
};

bool IsEmptyDir(const std::string& dir) {
  return fs::directory_iterator(dir) == fs::directory_iterator();
}

// The body with chunked framing: a chunk ends at `split` and then every `step` bytes.
std::string Chunked(std::string_view body, size_t split, size_t step) {
  std::string out;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = at < split ? split : std::min(body.size(), at + step);
    out += fmt::format("{:x}\r\n", end - at);
    out.append(body.substr(at, end - at));
    out += "\r\n";
    at = end;
  }
  return out + "0\r\n\r\n";
}

// Serves one request whose body, framed as `framing` says, is all of `input`, the way the server
// does: the connection stream plays back the head httplib parses, then the decoded body. Returns
// a dump of the form, or of the refusal, after checking it.
std::string ParseOnce(const Workspace& ws, std::string_view content_type, std::string input,
                      zarn::http::BodyFraming framing, int64_t max_memory) {
  std::string dump;
  bool handled = false;
  FuzzServer server;
  server.Post(".*", [&](const httplib::Request&, httplib::Response&,
                        const httplib::ContentReader& reader) {
    handled = true;
    zarn::http::Headers headers;
    headers.Set("Content-Type", content_type);
    auto request =
        zarn::http::Request::Make("POST", "/form", headers, std::make_unique<ReaderBody>(reader));
    Require(request.has_value());
    auto form = (*request)->ParseMultipartForm(max_memory);
    if (!form) {
      Require(!form.error().Text().empty());
      dump = "refused: " + form.error().Text();
      return;
    }
    int64_t in_memory = 0;
    for (const auto& [name, value] : (*form)->values) dump += "v " + name + "=" + value + "\n";
    for (const auto& [name, file] : (*form)->files) {
      Require(file.in_memory() == file.temp_path().empty());
      if (file.in_memory()) {
        in_memory += file.size();
      } else {
        Require(file.temp_path().starts_with(ws.tmp + "/"));
      }
      auto in = file.Open();
      Require(in.has_value());
      std::string content((std::istreambuf_iterator<char>(**in)), std::istreambuf_iterator<char>());
      Require(static_cast<int64_t>(content.size()) == file.size());
      dump +=
          "f " + name + " " + file.filename() + " " + file.content_type() + "=" + content + "\n";
    }
    Require(in_memory <= max_memory);
    dump = "ok\n" + dump;
  });
  zarn::http::RequestHead head;
  head.method = "POST";
  head.target = "/form";
  head.headers.Set("Content-Type", content_type);
  head.framing = framing;
  head.close = true;
  // No socket: every byte is in the input, so the stream never reads or writes one.
  zarn::http::ConnectionStream stream(-1, std::move(input), 1000);
  stream.BeginRequest("POST /form HTTP/1.1\r\nContent-Type: " + std::string(content_type) +
                          "\r\nConnection: close\r\n\r\n",
                      std::move(head));
  server.Run(stream);
  Require(IsEmptyDir(ws.tmp));
  return handled ? dump : "not handled";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Workspace ws;
  if (size < 4) return 0;
  static constexpr int64_t kLimits[] = {0, 1, 7, 64, 512, 4096, 1 << 20};
  const int64_t max_memory = kLimits[data[0] % std::size(kLimits)];
  const size_t step = size_t{1} << (data[1] % 14);
  size_t split = static_cast<size_t>(data[2]) << 8 | data[3];
  std::string_view in(reinterpret_cast<const char*>(data + 4), size - 4);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string content_type(in.substr(0, nl));
  std::erase_if(content_type, [](char c) { return c == '\r' || c == '\0'; });
  std::string_view body = in.substr(nl + 1);
  split = std::min(split, body.size());

  using Kind = zarn::http::BodyFraming::Kind;
  std::string pieces = ParseOnce(ws, content_type, Chunked(body, split, step),
                                 {.kind = body.empty() ? Kind::kNone : Kind::kChunked}, max_memory);
  std::string whole = ParseOnce(
      ws, content_type, std::string(body),
      {.kind = body.empty() ? Kind::kNone : Kind::kLength, .length = body.size()}, max_memory);
  if (pieces != whole) {
    std::fprintf(stderr, "chunked:\n%s\nwith a length:\n%s\n", pieces.c_str(), whole.c_str());
    std::abort();
  }
  return 0;
}
