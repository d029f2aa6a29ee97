/*
 * Turns a raw request target, headers and a body source into a Request, and reads form fields from
 * it. Make splits and decodes the target up front, but keeps a query error for later instead of
 * failing. ParseMultipartForm then reads the body at most once and stores either the form or the
 * error. FormValues joins the query values with those of a stored form. A body given as a string
 * is wrapped in a source that can be read once.
 */
#include "platform/http/request.h"

#include <cctype>

#include "platform/golang/quote.h"

namespace zarn::http {
namespace {

class StringBodySource : public BodySource {
 public:
  explicit StringBodySource(std::string body) : body_(std::move(body)) {}

  Result<void> Read(const ContentReceiver& receiver) override {
    if (state_ != State::kUnread) return std::unexpected(PlainError("http: body already read"));
    // Set before the receiver runs, so that a receiver that stops early leaves the source failed
    // and a second Read is refused.
    state_ = State::kFailed;
    if (!body_.empty() && !receiver(body_.data(), body_.size())) {
      return std::unexpected(PlainError("http: body reading stopped"));
    }
    state_ = State::kRead;
    return {};
  }

  Result<void> ReadMultipart(const PartHeaderReceiver&, const ContentReceiver&) override {
    state_ = State::kFailed;
    return std::unexpected(PlainError("http: multipart reading of an in-memory body"));
  }

 private:
  std::string body_;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, hence the cast for bytes above
  // 0x7F.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Checks the Content-Type of a form upload the way Go's multipart reader does.
Result<void> CheckMultipartType(std::string_view content_type) {
  size_t semi = content_type.find(';');
  if (Lower(Trim(content_type.substr(0, semi))) != "multipart/form-data") {
    return std::unexpected(PlainError("request Content-Type isn't multipart/form-data"));
  }
  // Lowercased so that "Boundary=" passes too; only the parameter's presence is checked here, not
  // its value.
  std::string params = semi == std::string_view::npos ? "" : Lower(content_type.substr(semi));
  if (params.find("boundary=") == std::string::npos) {
    return std::unexpected(PlainError("no multipart boundary param in Content-Type"));
  }
  return {};
}

}  // namespace

std::unique_ptr<BodySource> StringBody(std::string body) {
  return std::make_unique<StringBodySource>(std::move(body));
}

Result<std::unique_ptr<Request>> Request::Make(std::string method, std::string target,
                                               Headers headers, std::unique_ptr<BodySource> body) {
  std::unique_ptr<Request> r(new Request());
  r->method_ = std::move(method);
  r->target_ = std::move(target);
  r->headers_ = std::move(headers);
  // body() dereferences this pointer, so a null body is replaced by an empty one.
  r->body_ = body ? std::move(body) : StringBody("");

  std::string_view rest = r->target_;
  // Absolute form ("http://host/path"), as proxies send it.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (Lower(rest.substr(0, scheme.size())) == scheme) {
      rest.remove_prefix(scheme.size());
      size_t slash = rest.find_first_of("/?");
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      if (rest.empty() || rest.front() == '?') {
        return std::unexpected(Errorf("parse {}: missing path", golang::Quote(r->target_)));
      }
    }
  }
  if (rest.empty() || rest.front() != '/') {
    return std::unexpected(Errorf("parse {}: invalid URI for request", golang::Quote(r->target_)));
  }
  // Split before decoding, so an escaped "?" stays in the path: "/a%3Fb?c=1" gives the path "/a?b"
  // and the raw query "c=1".
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) {
    r->has_query_ = true;
    r->raw_query_ = std::string(rest.substr(q + 1));
  }
  auto path = PathUnescape(raw_path);
  if (!path)
    return std::unexpected(
        PlainWrap(path.error(), fmt::format("parse {}", golang::Quote(r->target_))));
  r->path_ = std::move(*path);
  r->query_ = ParseQuery(r->raw_query_, &r->query_error_);
  return r;
}

Request::~Request() = default;

std::string Request::Var(std::string_view name) const {
  for (const auto& [k, v] : vars_) {
    if (k == name) return v;
  }
  return "";
}

Result<const MultipartForm*> Request::ParseMultipartForm(int64_t max_memory) {
  if (!form_parsed_) {
    // Set before the attempt, so a failure is remembered too; the max_memory of later calls has no
    // effect.
    form_parsed_ = true;
    // A query error is reported before the body is touched.
    if (query_error_) {
      form_error_ = query_error_;
    } else if (auto checked = CheckMultipartType(headers_.Get("Content-Type")); !checked) {
      form_error_ = checked.error();
    } else if (auto form = ReadMultipartForm(*body_, max_memory); !form) {
      form_error_ = form.error();
    } else {
      form_ = std::move(*form);
    }
  }
  if (form_error_) return std::unexpected(form_error_);
  return form_.get();
}

std::vector<std::string> Request::FormValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query_) {
    if (k == key) out.push_back(v);
  }
  if (form_) {
    for (auto& v : form_->ValuesOf(key)) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace zarn::http
