#pragma once

// The link level of Error chains: the kinds of link, their constructors and the queries of one
// link. Only the error implementation and its tests use it; everything else builds errors with
// the functions of base/error.h and reads them with GetMessage, GetMessages and GetHTTPStatus.

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn {

enum class LinkKind { kPlain, kUIWithError, kUIIsError, kWithInternal, kWithHTTPStatus };

struct ErrorChain {
  static LinkKind KindOf(const Error& e);  // requires a non-null error

  static Error MakePlain(std::string text, Error cause = {});
  // `end` marks the last user message of a chain: GetMessage and GetMessages stop after it.
  static Error MakeUIWithError(std::string msg, Error cause, bool end);
  static Error MakeUIIsError(Error inner);
  static Error MakeWithInternal(Error inner, std::string internal);
  static Error MakeWithHTTPStatus(Error inner, int status);

  // A user message or a UI error.
  static bool IsUIMessenger(const Error& e);
  static std::string UIMessage(const Error& e);  // requires IsUIMessenger
  static bool UIMessageEnd(const Error& e);      // requires IsUIMessenger
  // A user message, UI error or internal detail: links that take internal details after them.
  static bool HasErrorWithInternal(const Error& e);
  static std::string TextWithInternal(const Error& e, std::string_view detail);
  static bool HasHTTPStatus(const Error& e);
  static int HTTPStatus(const Error& e);  // requires HasHTTPStatus

 private:
  static Error Make(LinkKind kind, std::string text, Error inner, bool end, int status);
};

}  // namespace zarn
