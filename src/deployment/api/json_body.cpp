/*
 * Reads JSON bodies and numeric path ids for the handlers. ReadJSONBody collects chunks and asks
 * FirstJSONValue after each one whether the first value is finished, so reading can stop without
 * waiting for the end of the body. The scanner finds just the extent of the value; judging its
 * syntax is left to the decoder.
 */
#include "deployment/api/json_body.h"

#include "platform/golang/strconv.h"
#include "platform/json/unmarshal.h"

namespace zarn::deployment {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Ends a number or a literal.
bool IsDelimiter(char c) {
  return IsSpace(c) || c == ',' || c == ']' || c == '}' || c == ':' || c == '[' || c == '{' ||
         c == '"';
}

Error BodyError(Error cause) {
  return WithStatusBadRequest(Wrap(std::move(cause), "json body error"));
}

}  // namespace

Result<std::string_view> FirstJSONValue(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsSpace(text[start])) ++start;
  if (start == text.size()) return std::string_view();
  char first = text[start];
  size_t i = start;
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (in_string) {
        if (c == '\\') {
          // Skips the escaped byte, so the inner quote of "a\"b" does not end the string. A
          // backslash as the last byte runs past the end and gives "unexpected EOF".
          ++i;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) return text.substr(start, i + 1 - start);
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // Depth counts both kinds of bracket together, so "[}" counts as a finished value and the
        // decoder then rejects it.
        if (--depth == 0) return text.substr(start, i + 1 - start);
        // A closing bracket with none open is the parser's syntax error to report.
        if (depth < 0) return text.substr(start, i + 1 - start);
      }
    }
    return std::unexpected(PlainError("unexpected EOF"));
  }
  while (i < text.size() && !IsDelimiter(text[i])) ++i;
  // A lone delimiter (",", "]", ...) is a value of one bad byte.
  return text.substr(start, std::max<size_t>(i - start, 1));
}

Result<void> ReadJSONBody(http::Request& r, const json::StructType& type, EmptyBody empty) {
  std::string body;
  bool complete = false;
  Error too_large;
  auto read = r.body().Read([&](const char* data, size_t size) {
    body.append(data, size);
    // An object, array or string ends with its closing byte; a number or a literal only with a
    // delimiter after it or with the body.
    auto first = FirstJSONValue(body);
    // A chunk ending in "12" may go on as "123", so a number counts as closed once a byte follows
    // it, as in "12 ".
    bool closed = first && !first->empty() &&
                  ((*first)[0] == '{' || (*first)[0] == '[' || (*first)[0] == '"' ||
                   first->data() + first->size() < body.data() + body.size());
    if (closed) {
      complete = true;
      return false;
    }
    // Tested after the closed case, so bytes behind a finished value do not cause a refusal.
    if (body.size() > kMaxJSONBodyBytes) {
      too_large = Errorf("the request body's first value passes {} bytes", kMaxJSONBodyBytes);
      return false;
    }
    return true;
  });
  // Checked before the read result, so the size error is reported rather than whatever Read
  // returns after being stopped.
  if (too_large) return std::unexpected(BodyError(too_large));
  // Once complete is set the callback has stopped the reading itself, and an error from Read no
  // longer matters.
  if (!read && !complete) return std::unexpected(BodyError(read.error()));
  auto first = FirstJSONValue(body);
  if (!first) return std::unexpected(BodyError(first.error()));
  // A view into body, so it must be decoded before this function returns.
  std::string_view value = *first;
  if (value.empty() || value == "null") {
    if (empty == EmptyBody::kDefaults) return {};
    return std::unexpected(BodyError(PlainError(value.empty() ? "EOF" : "null body")));
  }
  if (auto decoded = json::DecodeJSON(value, type); !decoded) {
    return std::unexpected(BodyError(decoded.error()));
  }
  return {};
}

Result<int32_t> ReadIdVar(const http::Request& r, std::string_view name, std::string_view message) {
  // Base 0 takes the base from the prefix; 32 bits makes 2147483648 a range error, so the cast
  // below loses nothing.
  auto id = golang::ParseInt(r.Var(name), 0, 32);
  if (!id) return std::unexpected(WithStatusBadRequest(Wrap(id.error(), std::string(message))));
  return static_cast<int32_t>(*id);
}

}  // namespace zarn::deployment
