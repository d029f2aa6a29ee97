/*
 * Builds error values as chains of shared links and turns them back into log text, user messages
 * and a status. Each link holds the next Error inward, and the constructors go through one maker
 * that fills the link before it is shared as const. The readers walk from the outermost link
 * inward with Unwrap and stop at the null error. Text instead recurses inward and lets internal
 * details travel to the first link that can print them in brackets.
 */
#include "base/error.h"

#include <cassert>

#include "base/error_chain.h"

namespace zarn {

using Kind = LinkKind;

// One link of a chain. The kind decides which fields carry meaning: end is read only for user
// messages and status only for HTTP status links.
struct Error::Link {
  Kind kind = Kind::kPlain;
  std::string text;  // plain text, user message or internal detail
  Error inner;       // cause / wrapped error; may be null only for plain and user messages
  bool end = false;
  int status = 0;
};

Kind ErrorChain::KindOf(const Error& e) {
  assert(e.link_);
  return e.link_->kind;
}

// The link is writable only here. Once it is inside an Error it is reached through a pointer to
// const, which is what lets copies share it.
Error ErrorChain::Make(Kind kind, std::string text, Error inner, bool end, int status) {
  auto l = std::make_shared<Error::Link>();
  l->kind = kind;
  l->text = std::move(text);
  l->inner = std::move(inner);
  l->end = end;
  l->status = status;
  return Error(std::move(l));
}

Error ErrorChain::MakePlain(std::string text, Error cause) {
  return Make(Kind::kPlain, std::move(text), std::move(cause), false, 0);
}

Error ErrorChain::MakeUIWithError(std::string msg, Error cause, bool end) {
  return Make(Kind::kUIWithError, std::move(msg), std::move(cause), end, 0);
}

Error ErrorChain::MakeUIIsError(Error inner) {
  // A UI error has no text of its own: both UIMessage and Text read it from inner, so there must
  // be one.
  assert(inner);
  return Make(Kind::kUIIsError, "", std::move(inner), false, 0);
}

Error ErrorChain::MakeWithInternal(Error inner, std::string internal) {
  assert(inner);
  return Make(Kind::kWithInternal, std::move(internal), std::move(inner), false, 0);
}

Error ErrorChain::MakeWithHTTPStatus(Error inner, int status) {
  assert(inner);
  return Make(Kind::kWithHTTPStatus, "", std::move(inner), false, status);
}

bool ErrorChain::IsUIMessenger(const Error& e) {
  return e.link_ && (e.link_->kind == Kind::kUIWithError || e.link_->kind == Kind::kUIIsError);
}

std::string ErrorChain::UIMessage(const Error& e) {
  assert(IsUIMessenger(e));
  return e.link_->kind == Kind::kUIWithError ? e.link_->text : e.link_->inner.Text();
}

// Only a user message can end the chain. After a UI error the readers go on to the links it wraps.
bool ErrorChain::UIMessageEnd(const Error& e) {
  assert(IsUIMessenger(e));
  return e.link_->kind == Kind::kUIWithError && e.link_->end;
}

bool ErrorChain::HasErrorWithInternal(const Error& e) {
  return e.link_ && (e.link_->kind == Kind::kUIWithError || e.link_->kind == Kind::kUIIsError ||
                     e.link_->kind == Kind::kWithInternal);
}

// Prints the detail right after the message it belongs to, before the cause. A detail "id=7"
// around the user message "Cannot load" with cause "eof" gives "Cannot load (id=7): eof".
std::string ErrorChain::TextWithInternal(const Error& e, std::string_view detail) {
  assert(HasErrorWithInternal(e));
  const Error::Link& l = *e.link_;
  switch (l.kind) {
    case Kind::kUIWithError: {
      std::string head = fmt::format("{} ({})", l.text, detail);
      if (!l.inner) return head;
      return head + ": " + l.inner.Text();
    }
    case Kind::kUIIsError:
      return fmt::format("{} ({})", l.inner.Text(), detail);
    case Kind::kWithInternal:
      // Nested details are gathered into one pair of brackets, innermost first: "eof" wrapped with
      // detail "a" and then "b" gives "eof (a; b)".
      if (HasErrorWithInternal(l.inner)) {
        return TextWithInternal(l.inner, l.text + "; " + std::string(detail));
      }
      return fmt::format("{} ({}; {})", l.inner.Text(), l.text, detail);
    default:
      return e.Text();
  }
}

bool ErrorChain::HasHTTPStatus(const Error& e) {
  return e.link_ && e.link_->kind == Kind::kWithHTTPStatus;
}

int ErrorChain::HTTPStatus(const Error& e) {
  assert(HasHTTPStatus(e));
  return e.link_->status;
}

// The null error unwraps to itself, so a walk needs no check other than the loop condition.
Error Error::Unwrap() const { return link_ ? link_->inner : Error(); }

std::string Error::Text() const {
  if (!link_) return "";
  const Link& l = *link_;
  switch (l.kind) {
    // The cause is left out on purpose: PlainWrap has already put its text into this one, and
    // adding it here would print it twice.
    case Kind::kPlain:
      return l.text;
    case Kind::kUIWithError:
      if (!l.inner) return l.text;
      // Without this an empty message would leave a text starting with ": ".
      if (l.text.empty()) return l.inner.Text();
      return l.text + ": " + l.inner.Text();
    case Kind::kUIIsError:
      return l.inner.Text();
    case Kind::kWithInternal:
      if (ErrorChain::HasErrorWithInternal(l.inner)) {
        return ErrorChain::TextWithInternal(l.inner, l.text);
      }
      // The inner link is plain or an HTTP status, neither of which places a detail, so the detail
      // follows the whole inner text.
      return fmt::format("{} ({})", l.inner.Text(), l.text);
    case Kind::kWithHTTPStatus:
      return l.inner.Text();
  }
  return "";
}

std::string Error::String() const { return link_ ? Text() : "<nil>"; }

// Compares link addresses, not texts: two errors made separately from the same text do not match.
// A null target matches only the null error.
bool Error::Is(const Error& target) const {
  if (!target.link_) return !link_;
  for (Error e = *this; e; e = e.Unwrap()) {
    if (e.link_ == target.link_) return true;
  }
  return false;
}

Error PlainError(std::string text) { return ErrorChain::MakePlain(std::move(text)); }

Error PlainError(std::string text, Error cause) {
  return ErrorChain::MakePlain(std::move(text), std::move(cause));
}

Error PlainWrap(Error cause, std::string prefix) {
  // The text has to be composed before cause is moved into the link on the next line. A null cause
  // leaves the prefix alone, without a colon.
  std::string text = cause ? prefix + ": " + cause.Text() : prefix;
  return ErrorChain::MakePlain(std::move(text), std::move(cause));
}

Error New(std::string message) {
  return ErrorChain::MakeUIWithError(std::move(message), {}, false);
}

Error Wrap(Error cause, std::string message) {
  return ErrorChain::MakeUIWithError(std::move(message), std::move(cause), false);
}

Error WithInternal(Error err, std::string detail) {
  return ErrorChain::MakeWithInternal(std::move(err), std::move(detail));
}

Error WrapErrIf(Error err, const std::function<bool(const Error&)>& pred) {
  // The predicate therefore runs only on a non-null error, which KindOf in WrapErrUI's predicate
  // relies on.
  if (!err) return err;
  if (ErrorChain::IsUIMessenger(err) || !pred(err)) return err;
  return ErrorChain::MakeUIIsError(std::move(err));
}

const Error& ErrWaitTimeout() {
  // One link is made on first use and kept, because Is can recognise the time-out only by that
  // link's address.
  static const Error kErr = PlainError("timed out waiting for the condition");
  return kErr;
}

Error WrapErrUI(Error err, std::string message) {
  if (!err) return err;
  // Only the time-out itself counts, not an error that merely wraps it.
  Error e = WrapErrIf(std::move(err), [](const Error& x) {
    // Is also accepts errors that wrap the time-out, so the last test demands a link without a
    // cause. Together they leave just the sentinel link itself.
    return ErrorChain::KindOf(x) == Kind::kPlain && x.Is(ErrWaitTimeout()) && !x.Unwrap();
  });
  // For the bare time-out GetMessages then returns message followed by the time-out text; for
  // another cause that is not a user messenger, the added message comes first and the cause shows
  // only in Text.
  return Wrap(std::move(e), std::move(message));
}

Error WithHTTPStatus(Error err, int status) {
  return ErrorChain::MakeWithHTTPStatus(std::move(err), status);
}
Error WithStatusBadRequest(Error err) { return WithHTTPStatus(std::move(err), 400); }
Error WithStatusNotFound(Error err) { return WithHTTPStatus(std::move(err), 404); }
Error WithStatusUnprocessableEntity(Error err) { return WithHTTPStatus(std::move(err), 422); }
Error WithStatusTooManyRequests(Error err) { return WithHTTPStatus(std::move(err), 429); }

std::string GetMessage(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (!ErrorChain::IsUIMessenger(e)) continue;
    std::string msg = ErrorChain::UIMessage(e);
    if (!msg.empty()) return msg;
    // Tested after the text, so the ending link's own message still counts. An empty one that ends
    // the chain hides the messages further in.
    if (ErrorChain::UIMessageEnd(e)) return "";
  }
  return "";
}

std::vector<std::string> GetMessages(const Error& err) {
  std::vector<std::string> out;
  for (Error e = err; e; e = e.Unwrap()) {
    if (!ErrorChain::IsUIMessenger(e)) continue;
    std::string msg = ErrorChain::UIMessage(e);
    if (!msg.empty()) out.push_back(std::move(msg));
    if (ErrorChain::UIMessageEnd(e)) break;
  }
  return out;
}

int GetHTTPStatus(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    // The outermost status wins: a 404 put around an error that already carries 400 answers 404.
    if (ErrorChain::HasHTTPStatus(e)) return ErrorChain::HTTPStatus(e);
  }
  return 0;
}

}  // namespace zarn
