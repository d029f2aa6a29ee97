/*
 * Gives handlers typed access to multipart fields. The helpers all go through ParseForm, which
 * turns a parsing failure into a 400 error, so they can be called in any order.
 */
#include "deployment/api/form.h"

namespace zarn::deployment {
namespace {

Result<const http::MultipartForm*> ParseForm(http::Request& r) {
  auto form = r.ParseMultipartForm(kFormMaxMemory);
  if (!form) return std::unexpected(WithStatusBadRequest(Wrap(form.error(), "parse form error")));
  return *form;
}

}  // namespace

Result<std::vector<std::string>> ReadFormValues(http::Request& r, std::string_view key) {
  // Parsing comes first so that FormValues can see the body's fields; the returned form itself is
  // not needed.
  ZARN_TRY(ParseForm(r));
  return r.FormValues(key);
}

Result<std::vector<const http::FileHeader*>> ReadFormFiles(http::Request& r, std::string_view key) {
  const http::MultipartForm* form = nullptr;
  ZARN_ASSIGN_OR_RETURN(form, ParseForm(r));
  return form->FilesOf(key);
}

Result<bool> ReadFormValueJSON(http::Request& r, std::string_view key,
                               const json::StructType& type) {
  std::vector<std::string> values;
  ZARN_ASSIGN_OR_RETURN(values, ReadFormValues(r, key));
  // With "?options=" in the query and options={} in the body, the empty query value comes first
  // and the answer is false.
  if (values.empty() || values.front().empty()) return false;
  if (auto decoded = json::DecodeJSON(values.front(), type); !decoded) {
    return std::unexpected(WithStatusBadRequest(Wrap(decoded.error(), "json parse form error")));
  }
  return true;
}

}  // namespace zarn::deployment
