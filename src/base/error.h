#pragma once

// Error values of the whole system.
//
// An Error is a handle to an immutable chain of links, shared by pointer: copying it is one
// atomic increment and it may cross threads. A default-constructed Error is the null error
// ("no error"); every constructor below except WrapErrIf and WrapErrUI is given a non-null
// error or makes one.
//
// Link kinds:
//   - plain: a technical text, optionally wrapping a cause (like Go's fmt.Errorf with %w);
//   - user message (New, Wrap): a short sentence that may be shown to a user, with a cause;
//   - UI error (WrapErrIf): an error whose own text is shown to the user;
//   - internal detail (WithInternal): names, ids, paths for the log only;
//   - HTTP status (WithHTTPStatus): the status of the response.
//
// Text() composes the full technical text for the log; GetMessage/GetMessages/GetHTTPStatus
// read what the REST layer needs.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zarn {

class Error {
 public:
  Error() = default;  // the null error

  explicit operator bool() const { return link_ != nullptr; }
  bool IsNull() const { return link_ == nullptr; }

  // The wrapped error, or the null error at the end of a chain.
  Error Unwrap() const;
  // The full technical text (for the log). Empty for the null error.
  std::string Text() const;
  // "<nil>" for the null error, else Text(): what Go's %v prints.
  std::string String() const;

  // True when this error or one it wraps is the very same link as `target` (sentinel errors).
  bool Is(const Error& target) const;

 private:
  // The link kinds and their constructors and queries live with the implementation.
  friend struct ErrorChain;
  struct Link;
  explicit Error(std::shared_ptr<const Link> link) : link_(std::move(link)) {}
  std::shared_ptr<const Link> link_;
};

// The outcome of an operation: a value (nothing for Result<void>) or an Error. It is a thin
// std::expected whose type is [[nodiscard]], so that ignoring a returned Result does not compile
// (the build turns -Wunused-result into an error). Construct it from a value, from
// std::unexpected(err), or from a std::expected of the same kind.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

template <>
class [[nodiscard]] Result<void> : public std::expected<void, Error> {
 public:
  using Base = std::expected<void, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// A plain technical error with the given text.
Error PlainError(std::string text);
// A plain technical error with the given text that wraps cause (found by Is and Unwrap); the
// cause's text is not added to it.
Error PlainError(std::string text, Error cause);
// A plain technical error with a formatted text.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return PlainError(fmt::format(format, std::forward<Args>(args)...));
}
// A plain technical error "prefix: cause text" that wraps cause (Go's fmt.Errorf("prefix: %w")).
Error PlainWrap(Error cause, std::string prefix);

// A user message without cause.
Error New(std::string message);
// A user message around a cause.
Error Wrap(Error cause, std::string message);
// An internal detail for the log.
Error WithInternal(Error err, std::string detail);
template <class... Args>
Error WithInternalf(Error err, fmt::format_string<Args...> format, Args&&... args) {
  return WithInternal(std::move(err), fmt::format(format, std::forward<Args>(args)...));
}
// Null for a null error; err itself when it is already a user messenger (only the outermost link
// is looked at) or when pred answers false; otherwise a UI error around err.
Error WrapErrIf(Error err, const std::function<bool(const Error&)>& pred);
// Failures of cluster operations: a bare wait time-out becomes a second user message under
// `message`; any other cause stays technical. Null for a null error.
Error WrapErrUI(Error err, std::string message);
// The Kubernetes client's wait time-out; compared by identity.
const Error& ErrWaitTimeout();

Error WithHTTPStatus(Error err, int status);
Error WithStatusBadRequest(Error err);
Error WithStatusNotFound(Error err);
Error WithStatusUnprocessableEntity(Error err);
Error WithStatusTooManyRequests(Error err);

// The first non-empty user message from the outside in, or "".
std::string GetMessage(const Error& err);
// Every non-empty user message, outermost first.
std::vector<std::string> GetMessages(const Error& err);
// The status of the outermost HTTP status link, or 0.
int GetHTTPStatus(const Error& err);

}  // namespace zarn

// Propagation helpers for Result-returning functions.
#define ZARN_CONCAT_INNER(a, b) a##b
#define ZARN_CONCAT(a, b) ZARN_CONCAT_INNER(a, b)

#define ZARN_TRY(expr)                                            \
  do {                                                            \
    auto&& zarn_try_result = (expr);                              \
    if (!zarn_try_result) {                                       \
      return std::unexpected(std::move(zarn_try_result).error()); \
    }                                                             \
  } while (0)

#define ZARN_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)  \
  auto tmp = (expr);                                \
  if (!tmp) {                                       \
    return std::unexpected(std::move(tmp).error()); \
  }                                                 \
  lhs = std::move(*tmp)

#define ZARN_ASSIGN_OR_RETURN(lhs, expr) \
  ZARN_ASSIGN_OR_RETURN_IMPL(ZARN_CONCAT(zarn_assign_result_, __LINE__), lhs, expr)
