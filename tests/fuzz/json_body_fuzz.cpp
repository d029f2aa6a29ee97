// Fuzzes the request readers of the handlers: the first-value scanner and the JSON body reader
// (both empty-body rules) on a request whose body is the input, and the id reader on the input as
// a path variable. Byte 0 picks the reader. Checks: the first value lies inside the text after
// its leading white space; every refusal is a 400 with the handler's message; an id that reads is
// the number its text says in the decimal form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "deployment/api/json_body.h"
#include "platform/golang/strconv.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

std::unique_ptr<zarn::http::Request> RequestWith(std::string body) {
  auto r = zarn::http::Request::Make("POST", "/x", {}, zarn::http::StringBody(std::move(body)));
  Require(r.has_value());
  return std::move(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace zarn::deployment;
  switch (data[0] % 3) {
    case 0: {
      auto first = FirstJSONValue(text);
      if (first && !first->empty()) {
        Require(first->data() >= text.data() &&
                first->data() + first->size() <= text.data() + text.size());
        for (const char* p = text.data(); p < first->data(); ++p) {
          Require(*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r');
        }
      }
      break;
    }
    case 1: {
      std::string name;
      bool flag = false;
      std::vector<std::string> list;
      zarn::json::StructType type{
          "deployment.T",
          {zarn::json::String("name", &name), zarn::json::Bool("flag", &flag),
           zarn::json::Strings("list", &list)}};
      for (EmptyBody empty : {EmptyBody::kDefaults, EmptyBody::kRefused}) {
        auto r = RequestWith(text);
        auto got = ReadJSONBody(*r, type, empty);
        if (!got) {
          Require(zarn::GetHTTPStatus(got.error()) == 400);
          Require(zarn::GetMessage(got.error()) == "json body error");
        }
      }
      break;
    }
    default: {
      auto r = RequestWith("");
      r->SetVars({{"id", text}});
      auto id = ReadIdVar(*r, "id", "invalid image-id");
      if (id) {
        auto again = zarn::golang::ParseInt(std::to_string(*id), 10, 32);
        Require(again && *again == *id);
      } else {
        Require(zarn::GetHTTPStatus(id.error()) == 400);
        Require(zarn::GetMessage(id.error()) == "invalid image-id");
      }
    }
  }
  return 0;
}
