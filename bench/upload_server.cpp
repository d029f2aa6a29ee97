// A server for the upload benchmark: the service's HTTP stack (server, router, form helpers)
// with one route, POST /upload, that reads the form's "packages" files and answers their names
// and sizes. Prints the bound port on standard output, then serves until killed.
//
//   upload_server [host:port]     (default 127.0.0.1:0)

#include <cstdio>
#include <string>

#include "base/log.h"
#include "deployment/api/form.h"
#include "deployment/api/response.h"
#include "deployment/api/routers.h"
#include "platform/http/server.h"

namespace {

using namespace zarn;
using namespace zarn::deployment;

class UploadController : public deployment::Router {
 public:
  bool EnableLogger(std::string_view) const override { return true; }
  deployment::Routes Routes() const override {
    return {Route{"Upload", "POST", "/upload", [](http::ResponseWriter& w, http::Request& r) {
                    auto files = ReadFormFiles(r, "packages");
                    if (!files) return EncodeJSONResponseError(w, files.error());
                    std::vector<std::string> out;
                    for (const http::FileHeader* f : *files) {
                      out.push_back(f->filename() + ":" + std::to_string(f->size()) +
                                    (f->in_memory() ? ":memory" : ":file"));
                    }
                    return std::pair<int, Error>(EncodeJSONResponse(w, out), {});
                  }}};
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  UploadController controller;
  auto router = NewRouter({&controller});
  http::Server server([&](http::ResponseWriter& w, http::Request& r) { router->Serve(w, r); });
  if (auto listened = server.Listen(address); !listened) {
    log::Print(listened.error().Text());
    return 1;
  }
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  auto served = server.Serve();
  if (!served) log::Print(served.error().Text());
  return 1;
}
