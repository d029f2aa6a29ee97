/*
 * Tests RunProcess, which runs a program to its end and returns its output, and ChildProcess,
 * which starts one that the test then waits for or stops. The children are small sh scripts, so
 * arguments, environment, streams and exit status can be judged from what they print. A program
 * that cannot be started must be reported as such by both.
 */
#include "support/process.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zarn::testing {
namespace {

using namespace std::chrono_literals;

TEST(RunProcessTest, ArgumentsStdinEnvironmentAndStatus) {
  ProcessOptions options;
  options.stdin_text = "in put";
  options.env = {"ZARN_T_SET=set value"};
  options.unset_env = {"HOME"};
  // The `sh` after the script becomes $0, so the next argument is $1; its quotes must arrive
  // untouched. `${HOME-none}` prints `none` when HOME is unset, but would print nothing if it were
  // just empty.
  ProcessResult r =
      RunProcess({"sh", "-c",
                  "cat; printf '|%s|%s|%s' \"$1\" \"$ZARN_T_SET\" \"${HOME-none}\"; echo e >&2; "
                  "exit 7",
                  "sh", "one 'arg'"},
                 options);
  EXPECT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out, "in put|one 'arg'|set value|none");
  EXPECT_EQ(r.err, "e\n");
  EXPECT_EQ(r.exit_status, 7);

  ProcessResult missing = RunProcess({"/nonexistent/program"});
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.error.find("cannot start /nonexistent/program"), std::string::npos);
}

TEST(ChildProcessTest, EndsOnItsOwnWithStderrCaptured) {
  ChildProcess child;
  ChildOptions options;
  options.env = {"ZARN_T=from env"};
  ASSERT_TRUE(child.Start({"sh", "-c", "echo \"$ZARN_T\" >&2; exit 3"}, options)) << child.error();
  EXPECT_GT(child.pid(), 0);
  EXPECT_EQ(child.Wait(10s), std::optional<int>(3));
  EXPECT_EQ(child.Stderr(), "from env\n");
  // Stopping a child that has already ended returns the status it ended with.
  EXPECT_EQ(child.Stop(), std::optional<int>(3));

  ChildProcess missing;
  EXPECT_FALSE(missing.Start({"/nonexistent/program"}));
  EXPECT_NE(missing.error().find("cannot start /nonexistent/program"), std::string::npos);
  // Waiting on a child that never started returns at once without a status.
  EXPECT_EQ(missing.Wait(0ms), std::nullopt);
}

// Stop sends SIGTERM first and SIGKILL only to a child that does not end after the grace time.
TEST(ChildProcessTest, StopTerminatesThenKills) {
  struct Row {
    std::string name;
    std::string script;
    int status;
  };
  // A child ended by a signal reports 128 plus the signal's number: 143 for SIGTERM, 137 for
  // SIGKILL. `exec` lets sleep take the shell's place, so the signal hits the sleeping process
  // itself.
  for (const Row& row :
       {Row{"ends on SIGTERM", "echo ready >&2; exec sleep 30", 128 + 15},
        Row{"ignores SIGTERM", "trap '' TERM; echo ready >&2; while :; do sleep 0.1; done",
            128 + 9}}) {
    SCOPED_TRACE(row.name);
    ChildProcess child;
    ASSERT_TRUE(child.Start({"sh", "-c", row.script})) << child.error();
    // The trap must be in place before the signal is sent.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (child.Stderr() != "ready\n" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(child.Stderr(), "ready\n");
    // No status after a zero wait means the child is still running, so the status below can come
    // from Stop alone.
    EXPECT_EQ(child.Wait(0ms), std::nullopt);
    EXPECT_EQ(child.Stop(300ms), std::optional<int>(row.status));
  }
}

}  // namespace
}  // namespace zarn::testing
