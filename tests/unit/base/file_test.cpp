/*
 * Checks that errno texts and file errors use Go's words and that ReadFile keeps to its size cap.
 * Regular files, a folder and missing paths go through one table, which also checks the sentinels
 * that tell a failed open from a file that is too large. A named pipe, fed by a second thread,
 * covers input whose size cannot be asked for beforehand.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace zarn::base {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(FileTest, ErrnoTextInGoWords) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  // This code is of the generic category and the next one of the system category; both must give
  // the errno words.
  EXPECT_EQ(ErrnoText(std::make_error_code(std::errc::is_a_directory)), "is a directory");
  EXPECT_EQ(ErrnoText(std::error_code(ENOTDIR, std::system_category())), "not a directory");
  // Codes of other libraries keep their own words.
  std::error_code other = std::make_error_code(std::future_errc::broken_promise);
  EXPECT_EQ(ErrnoText(other), other.message());
  EXPECT_EQ(PathError("stat", "/x", ENOENT).Text(), "stat /x: no such file or directory");
}

TEST(FileTest, ReadFileWholeOrGoError) {
  TempDir dir;
  const std::string big(10000, 'b');
  WriteFile(dir / "empty", "");
  WriteFile(dir / "four", "1234");
  WriteFile(dir / "big", big);
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
  struct Case {
    std::string name;
    std::string path;
    size_t cap;
    std::string want;  // the content, or the error text
    bool ok;
    bool too_large = false;
    bool not_opened = false;
  };
  // The cap is inclusive: "1234" reads with a cap of 4 and fails with 3, and an empty file reads
  // even with 0. A folder can be opened and fails at the read, so its text starts with "read" and
  // it is not ErrFileOpen.
  std::vector<Case> cases = {
      {"empty file", dir / "empty", 0, "", true},
      {"exactly the cap", dir / "four", 4, "1234", true},
      {"larger than a first buffer", dir / "big", kMiB, big, true},
      {"one byte over", dir / "four", 3, "read " + (dir / "four") + ": file is larger than 3 bytes",
       false, true},
      {"missing", dir / "none", kMiB, "open " + (dir / "none") + ": no such file or directory",
       false, false, true},
      {"folder", dir / "folder", kMiB, "read " + (dir / "folder") + ": is a directory", false},
      {"below a file", (dir / "four") + "/x", kMiB,
       "open " + (dir / "four") + "/x: not a directory", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadFile(c.path, c.cap);
    if (!c.ok) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want);
      EXPECT_EQ(got.error().Is(ErrFileTooLarge()), c.too_large);
      EXPECT_EQ(got.error().Is(ErrFileOpen()), c.not_opened);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// A file whose size is not known beforehand (a pipe) is read to its end, and stopped past the cap.
TEST(FileTest, ReadFileOfUnknownSizeKeepsTheCap) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader may close while the writer still writes.
  auto old_handler = std::signal(SIGPIPE, SIG_IGN);
  const std::string data(100000, 'p');
  // The first round lets all 100000 bytes through; the second allows 99999, an excess that shows
  // only while reading.
  for (size_t cap : {data.size(), data.size() - 1}) {
    SCOPED_TRACE(cap);
    // Opening a pipe for writing blocks until someone opens it for reading, so the writer needs a
    // thread of its own while ReadFile acts as the reader in this one.
    auto writer = std::async(std::launch::async, [&] {
      int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      size_t done = 0;
      while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        // With SIGPIPE ignored, a reader that has stopped at the cap makes write return -1, which
        // ends the loop instead of the process.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      // Closing the only write end is what gives the reader its end of file.
      close(fd);
    });
    auto got = ReadFile(fifo, cap);
    writer.wait();
    if (cap == data.size()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->size(), data.size());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(ErrFileTooLarge())) << got.error().Text();
    }
  }
  std::signal(SIGPIPE, old_handler);
}

}  // namespace
}  // namespace zarn::base
