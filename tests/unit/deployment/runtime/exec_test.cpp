/*
 * Runs real programs such as sh, printf and tar through the command helpers and checks captured
 * output, error text and log. RunCommandOutput hands back both streams together with an error,
 * while RunCommand wraps a failure in a message and logs it, with passwords masked in both places.
 * The last two tests compare the masked command line and the argument list of an image pull. A
 * LogCapture has to exist before the command runs, because the tests read the logged text from it.
 */
#include "deployment/runtime/exec.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "deployment/runtime/container_containerd.h"
#include "support/fixture.h"
#include "support/log_capture.h"

namespace zarn::deployment {
namespace {

using zarn::testing::LogCapture;

TEST(RunCommandOutputTest, CapturesTrimmedOutputAndTheRunError) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string out, err, error;
  };
  // Both ends of each stream are trimmed, so `  out\n\n` becomes "out". printf repeats its format
  // for each argument, which makes the empty one visible as "||". Output written before a failure
  // is kept: "partial" and "bad" arrive along with exit status 3.
  const Case cases[] = {
      {"both streams trimmed",
       {"sh", "-c", "printf '  out\\n\\n'; printf '\\terr \\n' >&2"},
       "out",
       "err",
       ""},
      {"arguments arrive unchanged, no shell",
       {"printf", "%s|", "a b", "$HOME", "", "'q'", "--user=x:y"},
       "a b|$HOME||'q'|--user=x:y|",
       "",
       ""},
      {"exit status",
       {"sh", "-c", "echo partial; echo bad >&2; exit 3"},
       "partial",
       "bad",
       "exit status 3"},
      {"killed by a signal", {"sh", "-c", "kill -KILL $$"}, "", "", "signal: killed"},
      {"program not in PATH",
       {"zarn-no-such-program", "x"},
       "",
       "",
       "exec: \"zarn-no-such-program\": executable file not found in $PATH"},
      {"missing path",
       {"/nonexistent/prog"},
       "",
       "",
       "fork/exec /nonexistent/prog: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandOutput run = RunCommandOutput({c.argv});
    EXPECT_EQ(run.stdout_text, c.out);
    EXPECT_EQ(run.stderr_text, c.err);
    EXPECT_EQ(run.error.Text(), c.error);
  }
}

// The shell writes all 300000 bytes of stderr before any stdout. That exceeds a default Linux pipe
// buffer (64 KiB), so a runner that read stdout to its end first would hang with the child blocked
// on stderr.
TEST(RunCommandOutputTest, LargeOutputOnBothStreamsDoesNotBlock) {
  CommandOutput run =
      RunCommandOutput({{"sh", "-c",
                         "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr "
                         "'\\0' o"}});
  ASSERT_FALSE(run.error) << run.error.Text();
  EXPECT_EQ(run.stdout_text, std::string(300000, 'o'));
  EXPECT_EQ(run.stderr_text, std::string(300000, 'e'));
}

TEST(RunCommandTest, FailingTarIsLoggedAndWrapped) {
  testing::TempDir dir;
  testing::WriteFile(dir / "broken.tar", "this is not a tar archive at all");
  LogCapture log;
  auto ran = RunCommand({{"tar", "-xf", dir / "broken.tar", "-C", dir.path()}});
  ASSERT_FALSE(ran);
  // The error names the resolved path of tar, while the log prints the argument as it was given.
  std::string tar_path = ResolveProgramPath("tar");
  ASSERT_TRUE(tar_path.starts_with("/")) << tar_path;
  EXPECT_EQ(GetMessage(ran.error()), "failed to execute a system command");
  std::string text = ran.error().Text();
  EXPECT_TRUE(
      text.starts_with("failed to execute a system command (cmd: " + tar_path + "; stderr: tar: "))
      << text;
  EXPECT_TRUE(text.ends_with("): exit status 2")) << text;
  std::string expected_head = "Failed to execute a command.\nCommand: [tar -xf " +
                              (dir / "broken.tar") + " -C " + dir.path() +
                              "]\nStdout:\n----\n\n----\nStderr: \n----\ntar: ";
  // The first 20 characters are skipped unchecked. substr throws if its start lies past the end,
  // so the size is asserted first.
  ASSERT_GE(log.text.size(), 20u);
  EXPECT_EQ(log.text.substr(20, expected_head.size()), expected_head) << log.text;
  EXPECT_TRUE(log.text.ends_with("\n----\nError: exit status 2\n")) << log.text;
}

// sh takes the word after the script as $0, so the --user argument is $1 and the secret reaches
// stdout, stderr and the command line. The password contains a colon itself, so masking has to
// start at the first one: bob:s3cr:et becomes bob:***.
TEST(RunCommandTest, MasksThePasswordOfAUserArgument) {
  LogCapture log;
  auto ran = RunCommand({{"sh", "-c", "echo \"denied for $1\" >&2; echo \"out $1\"; exit 1", "sh",
                          "--user=bob:s3cr:et"}});
  ASSERT_FALSE(ran);
  EXPECT_EQ(log.text.find("s3cr:et"), std::string::npos) << log.text;
  EXPECT_EQ(ran.error().Text().find("s3cr:et"), std::string::npos) << ran.error().Text();
  EXPECT_NE(log.text.find(" sh --user=bob:***]\n"), std::string::npos) << log.text;
  EXPECT_NE(log.text.find("Stdout:\n----\nout --user=bob:***\n----"), std::string::npos)
      << log.text;
  EXPECT_NE(ran.error().Text().find("stderr: denied for --user=bob:***"), std::string::npos)
      << ran.error().Text();
}

TEST(RunCommandTest, SuccessLogsNothing) {
  LogCapture log;
  ASSERT_TRUE(RunCommand({{"true"}}));
  EXPECT_EQ(log.text, "");
}

TEST(FormatCommandMaskedTest, PrintsABracketedList) {
  // An empty argument leaves only its separating space before the bracket. A user without a colon
  // is printed whole, but an empty password after a colon still becomes ***.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"ctr", "--version"}, "[ctr --version]"},
      {{"ctr", "pull", "r", ""}, "[ctr pull r ]"},
      {{"ctr", "--user=u:p", "--user=nokey", "--user=u:"},
       "[ctr --user=u:*** --user=nokey --user=u:***]"},
  };
  for (const auto& [argv, want] : cases) EXPECT_EQ(FormatCommandMasked(argv), want);
}

// Without credentials an empty string fills the place of --user, and --skip-verify comes after it.
TEST(ContainerdPullArgsTest, UserArgumentAndSkipVerify) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(ContainerDaemonContainerd::PullArgs("r/x:1", std::nullopt, false),
            (Args{"ctr", "--namespace=k8s.io", "images", "pull", "r/x:1", ""}));
  EXPECT_EQ(ContainerDaemonContainerd::PullArgs("r/x:1", RegistryAuth{"u", "p:w"}, false),
            (Args{"ctr", "--namespace=k8s.io", "images", "pull", "r/x:1", "--user=u:p:w"}));
  EXPECT_EQ(ContainerDaemonContainerd::PullArgs("r/x:1", std::nullopt, true),
            (Args{"ctr", "--namespace=k8s.io", "images", "pull", "r/x:1", "", "--skip-verify"}));
}

}  // namespace
}  // namespace zarn::deployment
