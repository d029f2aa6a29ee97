/*
 * Pins how layered errors read and what they hand to a user. The tables build errors by nesting
 * wrappers and then check one view of them: Text() joins messages, details and cause, GetMessage
 * and GetMessages pick out just the user messages, and GetHTTPStatus the status. The later tests
 * cover when WrapErrUI shows a cause to the user and how Is finds a sentinel inside a chain.
 */
#include "base/error.h"

#include "base/error_chain.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(ErrorTest, TextComposition) {
  Error cause = PlainError("dial tcp: connection refused");
  struct Case {
    std::string name;
    Error err;
    std::string text;
  };
  // A layer's message comes first, then its details in parentheses, then ": " and the cause.
  // Details stay with the message they were added to, so "F" lands before the cause and not at the
  // end of the text. An empty wrap message leaves no stray ": " behind.
  std::vector<Case> cases = {
      {"plain", cause, "dial tcp: connection refused"},
      {"new", New("helm release not found"), "helm release not found"},
      {"wrap", Wrap(cause, "failed to get helm repo"),
       "failed to get helm repo: dial tcp: connection refused"},
      {"wrap empty message", Wrap(cause, ""), "dial tcp: connection refused"},
      {"new with internal and status",
       WithStatusNotFound(WithInternal(New("helm release not found"), "N")),
       "helm release not found (N)"},
      {"wrap with internal", WithInternal(Wrap(cause, "failed to unpack a form file"), "F"),
       "failed to unpack a form file (F): dial tcp: connection refused"},
      {"details innermost first", WithInternal(WithInternal(New("m"), "a"), "b"), "m (a; b)"},
      {"three details", WithInternal(WithInternal(WithInternal(New("m"), "a"), "b"), "c"),
       "m (a; b; c)"},
      {"internal on plain", WithInternal(cause, "x"), "dial tcp: connection refused (x)"},
      {"two internals on plain", WithInternal(WithInternal(cause, "x"), "y"),
       "dial tcp: connection refused (x; y)"},
      {"internal over status", WithInternal(WithStatusBadRequest(New("m")), "d"), "m (d)"},
      {"ui error with internal",
       WithInternal(WrapErrIf(cause, [](const Error&) { return true; }), "d"),
       "dial tcp: connection refused (d)"},
      {"internalf", WithInternalf(New("m"), "release {} rev {}", "r", 3), "m (release r rev 3)"},
      {"plain wrap", PlainWrap(cause, "open index"), "open index: dial tcp: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Text(), c.text);
  }
}

TEST(ErrorTest, MessagesAndStatus) {
  Error cause = PlainError("boom");
  struct Case {
    std::string name;
    Error err;
    std::string message;
    std::vector<std::string> messages;
    int status;
  };
  // Text from PlainError and PlainWrap does not count as a user message, while text from New and
  // Wrap does, outermost first. A status of 0 means that none was set. Of two statuses the outer
  // one counts, here 429 set over WithStatusNotFound.
  std::vector<Case> cases = {
      {"bare", cause, "", {}, 0},
      {"null", Error(), "", {}, 0},
      {"wrap over status", Wrap(WithStatusBadRequest(cause), "A"), "A", {"A"}, 400},
      {"two messages", Wrap(Wrap(cause, "B"), "A"), "A", {"A", "B"}, 0},
      {"outer status wins", WithHTTPStatus(WithStatusNotFound(New("x")), 429), "x", {"x"}, 429},
      {"messages through plain wrap",
       Wrap(PlainWrap(New("inner"), "ctx"), "outer"),
       "outer",
       {"outer", "inner"},
       0},
      {"empty message skipped", Wrap(New("inner"), ""), "inner", {"inner"}, 0},
      {"unprocessable", WithStatusUnprocessableEntity(New("x")), "x", {"x"}, 422},
      {"too many", WithStatusTooManyRequests(New("x")), "x", {"x"}, 429},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetMessage(c.err), c.message);
    EXPECT_EQ(GetMessages(c.err), c.messages);
    EXPECT_EQ(GetHTTPStatus(c.err), c.status);
  }
  // A user-message chain that marks its end stops both walks.
  Error ended = ErrorChain::MakeUIWithError("", Wrap(cause, "hidden"), true);
  // The marked layer has no message of its own, so without the mark the walk would go on to
  // "hidden". In the next check "top" is still found, because it lies outside the marked layer.
  EXPECT_EQ(GetMessage(Wrap(ended, "")), "");
  EXPECT_EQ(GetMessages(Wrap(ended, "top")), std::vector<std::string>{"top"});
}

TEST(ErrorTest, WrapErrUI) {
  // A null error stays null, so wrapping does not turn a success into a failure.
  EXPECT_TRUE(WrapErrUI(Error(), "failed to install a chart").IsNull());

  Error timeout = WrapErrUI(ErrWaitTimeout(), "failed to install a chart");
  EXPECT_EQ(GetMessage(timeout), "failed to install a chart");
  EXPECT_EQ(GetMessages(timeout),
            (std::vector<std::string>{"failed to install a chart",
                                      "timed out waiting for the condition"}));

  // Any other cause, even one that wraps the time-out, stays technical.
  Error other = WrapErrUI(PlainWrap(ErrWaitTimeout(), "wait"), "failed to install a chart");
  EXPECT_EQ(GetMessages(other), std::vector<std::string>{"failed to install a chart"});
  // An error that already has a user message is not wrapped again.
  Error ui = WrapErrUI(New("inner"), "outer");
  EXPECT_EQ(GetMessages(ui), (std::vector<std::string>{"outer", "inner"}));
}

TEST(ErrorTest, IsFindsSentinelThroughChain) {
  Error sentinel = PlainError("not found");
  Error chain = WithStatusNotFound(Wrap(PlainWrap(sentinel, "lookup"), "failed"));
  EXPECT_TRUE(chain.Is(sentinel));
  // Equal text is not enough for a match: this is a separate error that merely reads the same as
  // the sentinel.
  EXPECT_FALSE(chain.Is(PlainError("not found")));
  EXPECT_EQ(Error().String(), "<nil>");
}

}  // namespace
}  // namespace zarn
