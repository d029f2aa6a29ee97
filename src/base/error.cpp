#include "base/error.h"

#include <cassert>

namespace zarn {

struct Error::Link {
  Kind kind = Kind::kPlain;
  std::string text;  // plain text, user message or internal detail
  Error inner;       // cause / wrapped error; may be null only for plain and user messages
  bool end = false;
  int status = 0;
};

Error::Kind Error::kind() const {
  assert(link_);
  return link_->kind;
}

Error Error::Unwrap() const { return link_ ? link_->inner : Error(); }

std::string Error::Text() const {
  if (!link_) return "";
  const Link& l = *link_;
  switch (l.kind) {
    case Kind::kPlain:
      return l.text;
    case Kind::kUIWithError:
      if (!l.inner) return l.text;
      if (l.text.empty()) return l.inner.Text();
      return l.text + ": " + l.inner.Text();
    case Kind::kUIIsError:
      return l.inner.Text();
    case Kind::kWithInternal:
      if (l.inner.HasErrorWithInternal()) return l.inner.TextWithInternal(l.text);
      return fmt::format("{} ({})", l.inner.Text(), l.text);
    case Kind::kWithHTTPStatus:
      return l.inner.Text();
  }
  return "";
}

std::string Error::String() const { return link_ ? Text() : "<nil>"; }

bool Error::Is(const Error& target) const {
  if (!target.link_) return !link_;
  for (Error e = *this; e; e = e.Unwrap()) {
    if (e.link_ == target.link_) return true;
  }
  return false;
}

bool Error::IsUIMessenger() const {
  return link_ && (link_->kind == Kind::kUIWithError || link_->kind == Kind::kUIIsError);
}

std::string Error::UIMessage() const {
  assert(IsUIMessenger());
  return link_->kind == Kind::kUIWithError ? link_->text : link_->inner.Text();
}

bool Error::UIMessageEnd() const {
  assert(IsUIMessenger());
  return link_->kind == Kind::kUIWithError && link_->end;
}

bool Error::HasErrorWithInternal() const {
  return link_ && (link_->kind == Kind::kUIWithError || link_->kind == Kind::kUIIsError ||
                   link_->kind == Kind::kWithInternal);
}

std::string Error::TextWithInternal(std::string_view detail) const {
  assert(HasErrorWithInternal());
  const Link& l = *link_;
  switch (l.kind) {
    case Kind::kUIWithError: {
      std::string head = fmt::format("{} ({})", l.text, detail);
      if (!l.inner) return head;
      return head + ": " + l.inner.Text();
    }
    case Kind::kUIIsError:
      return fmt::format("{} ({})", l.inner.Text(), detail);
    case Kind::kWithInternal:
      if (l.inner.HasErrorWithInternal()) {
        return l.inner.TextWithInternal(l.text + "; " + std::string(detail));
      }
      return fmt::format("{} ({}; {})", l.inner.Text(), l.text, detail);
    default:
      return Text();
  }
}

bool Error::HasHTTPStatus() const { return link_ && link_->kind == Kind::kWithHTTPStatus; }

int Error::HTTPStatus() const {
  assert(HasHTTPStatus());
  return link_->status;
}

Error Error::MakePlain(std::string text, Error cause) {
  auto l = std::make_shared<Link>();
  l->kind = Kind::kPlain;
  l->text = std::move(text);
  l->inner = std::move(cause);
  return Error(std::move(l));
}

Error Error::MakeUIWithError(std::string msg, Error cause, bool end) {
  auto l = std::make_shared<Link>();
  l->kind = Kind::kUIWithError;
  l->text = std::move(msg);
  l->inner = std::move(cause);
  l->end = end;
  return Error(std::move(l));
}

Error Error::MakeUIIsError(Error inner) {
  assert(inner);
  auto l = std::make_shared<Link>();
  l->kind = Kind::kUIIsError;
  l->inner = std::move(inner);
  return Error(std::move(l));
}

Error Error::MakeWithInternal(Error inner, std::string internal) {
  assert(inner);
  auto l = std::make_shared<Link>();
  l->kind = Kind::kWithInternal;
  l->text = std::move(internal);
  l->inner = std::move(inner);
  return Error(std::move(l));
}

Error Error::MakeWithHTTPStatus(Error inner, int status) {
  assert(inner);
  auto l = std::make_shared<Link>();
  l->kind = Kind::kWithHTTPStatus;
  l->inner = std::move(inner);
  l->status = status;
  return Error(std::move(l));
}

Error PlainError(std::string text) { return Error::MakePlain(std::move(text)); }

Error PlainWrap(Error cause, std::string prefix) {
  std::string text = cause ? prefix + ": " + cause.Text() : prefix;
  return Error::MakePlain(std::move(text), std::move(cause));
}

Error New(std::string message) { return Error::MakeUIWithError(std::move(message), {}, false); }

Error Wrap(Error cause, std::string message) {
  return Error::MakeUIWithError(std::move(message), std::move(cause), false);
}

Error WithInternal(Error err, std::string detail) {
  return Error::MakeWithInternal(std::move(err), std::move(detail));
}

Error WrapErrIf(Error err, const std::function<bool(const Error&)>& pred) {
  if (!err) return err;
  if (err.IsUIMessenger() || !pred(err)) return err;
  return Error::MakeUIIsError(std::move(err));
}

const Error& ErrWaitTimeout() {
  static const Error kErr = PlainError("timed out waiting for the condition");
  return kErr;
}

Error WrapErrUI(Error err, std::string message) {
  if (!err) return err;
  // Only the time-out itself counts, not an error that merely wraps it.
  Error e = WrapErrIf(std::move(err), [](const Error& x) {
    return x.kind() == Error::Kind::kPlain && x.Is(ErrWaitTimeout()) && !x.Unwrap();
  });
  return Wrap(std::move(e), std::move(message));
}

Error WithHTTPStatus(Error err, int status) {
  return Error::MakeWithHTTPStatus(std::move(err), status);
}
Error WithStatusBadRequest(Error err) { return WithHTTPStatus(std::move(err), 400); }
Error WithStatusNotFound(Error err) { return WithHTTPStatus(std::move(err), 404); }
Error WithStatusUnprocessableEntity(Error err) { return WithHTTPStatus(std::move(err), 422); }
Error WithStatusTooManyRequests(Error err) { return WithHTTPStatus(std::move(err), 429); }

std::string GetMessage(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (!e.IsUIMessenger()) continue;
    std::string msg = e.UIMessage();
    if (!msg.empty()) return msg;
    if (e.UIMessageEnd()) return "";
  }
  return "";
}

std::vector<std::string> GetMessages(const Error& err) {
  std::vector<std::string> out;
  for (Error e = err; e; e = e.Unwrap()) {
    if (!e.IsUIMessenger()) continue;
    std::string msg = e.UIMessage();
    if (!msg.empty()) out.push_back(std::move(msg));
    if (e.UIMessageEnd()) break;
  }
  return out;
}

int GetHTTPStatus(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.HasHTTPStatus()) return e.HTTPStatus();
  }
  return 0;
}

}  // namespace zarn
