#include "filelog/filelog.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace orvek::filelog {
namespace {

namespace fs = std::filesystem;
using internal::Log;

const std::regex kPrefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");

// Whether `line` begins with the log's date-and-time prefix.
bool HasPrefix(const std::string& line) {
  return line.size() >= 27 && std::regex_match(line.substr(0, 27), kPrefix);
}

class FileLogTest : public ::testing::Test {
 protected:
  static std::vector<std::string> Lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Files in the state folder, by name.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(log_path_.parent_path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir tmp_{"filelog"};
  const fs::path dir_ = tmp_.path(), log_path_ = dir_ / "state" / "service.log";
};

TEST(FormatLine, LocalTimeToTheMicrosecond) {
  base::SetLocalOffsetFunction([](base::SysTime) { return 3 * 3600; });
  const base::SysTime t = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + std::chrono::hours(22) +
                          std::chrono::microseconds(3'004'005);
  EXPECT_EQ(internal::FormatLine(t, "sync: ok"), "2024/01/03 01:00:03.004005 sync: ok\n");
  EXPECT_EQ(internal::FormatLine(t, "panic in x: boom\nstack\n"),
            "2024/01/03 01:00:03.004005 panic in x: boom\nstack\n");
  EXPECT_EQ(internal::FormatLine(t, ""), "2024/01/03 01:00:03.004005 \n");
  base::SetLocalOffsetFunction(nullptr);
}

TEST_F(FileLogTest, RotatesAt10MiBKeepingThreeOldFiles) {
  Log log;
  ASSERT_TRUE(log.Open(log_path_));
  const std::string payload(1000, 'x');
  const auto now = std::chrono::system_clock::now();
  constexpr int kLineBytes = 27 + 13 + 1000 + 1;  // prefix, "line NNNNNNN ", payload, newline
  const int per_mib = 1024 * 1024 / kLineBytes;
  int next = 0;
  auto write_mib = [&](int mib) {
    for (const int end = next + mib * per_mib; next < end; ++next)
      log.Write(now, fmt::format("line {:07d} {}", next, payload));
  };

  write_mib(25);
  EXPECT_EQ(Names(), (std::vector<std::string>{"service.log", "service.log.1", "service.log.2"}));
  write_mib(20);  // two more rotations: the oldest content is dropped, three old files stay
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"service.log", "service.log.1", "service.log.2", "service.log.3"}));

  int previous_last = -1;
  for (const char* name : {"service.log.3", "service.log.2", "service.log.1", "service.log"}) {
    SCOPED_TRACE(name);
    const fs::path p = log_path_.parent_path() / name;
    EXPECT_LE(fs::file_size(p), internal::kMaxBytes);
    auto lines = Lines(p);
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) ASSERT_TRUE(HasPrefix(line)) << line.substr(0, 60);
    // Each file goes on exactly where the older one ended.
    const int first = std::stoi(lines.front().substr(32, 7));
    if (previous_last >= 0) {
      EXPECT_EQ(first, previous_last + 1);
    } else {
      EXPECT_GT(first, 0);  // the first 10 MiB are gone
    }
    previous_last = std::stoi(lines.back().substr(32, 7));
  }
  EXPECT_EQ(previous_last, next - 1);
}

TEST_F(FileLogTest, RotationWithoutSecondFileLeavesNoThird) {
  Log log(-1, 1000);
  ASSERT_TRUE(log.Open(log_path_));
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 12; ++i) log.Write(now, std::string(100, 'a'));  // one rotation
  ASSERT_EQ(Names(), (std::vector<std::string>{"service.log", "service.log.1"}));
  for (int i = 0; i < 8; ++i) log.Write(now, std::string(100, 'b'));  // a second one
  EXPECT_EQ(Names(), (std::vector<std::string>{"service.log", "service.log.1", "service.log.2"}));
  EXPECT_NE(Lines(log_path_.string() + ".2").front().find("aaa"), std::string::npos);
}

TEST_F(FileLogTest, FailedRotationDoesNotStopTheLog) {
  Log log(-1, 1000);
  ASSERT_TRUE(log.Open(log_path_));
  // Folders that no rename can move or replace: service.log.1 to .3, none empty.
  for (const char* d : {"service.log.1/keep", "service.log.2/keep", "service.log.3/keep"}) {
    fs::create_directories(log_path_.parent_path() / d);
  }
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 30; ++i) log.Write(now, fmt::format("line {:02d} {}", i, std::string(100, 'c')));
  auto lines = Lines(log_path_);
  ASSERT_EQ(lines.size(), 30u);  // nothing lost while the rotation keeps failing
  EXPECT_NE(lines.back().find("line 29"), std::string::npos);

  for (const char* d : {"service.log.1", "service.log.2", "service.log.3"}) {
    fs::remove_all(log_path_.parent_path() / d);  // cleared: the next line rotates
  }
  log.Write(now, "after");
  EXPECT_EQ(Lines(log_path_).size(), 1u);
  EXPECT_EQ(Lines(log_path_.string() + ".1").size(), 30u);
}

// A line cut short in the file (a disk that filled up in the middle of it, a crash) is left as it
// is, and the next line, of this run or the next, begins on a line of its own.
TEST_F(FileLogTest, ALineCutShortIsNeverGluedToTheNext) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::string before;  // what the file holds when the run starts
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"cut",
       "2026/12/18 03:44:50.000001 ingest logs: Could not resolve host: r",
       {"ingest logs: Could not resolve host: r"}},
      {"whole", "2026/12/18 03:44:50.000001 whole\n", {"whole"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(log_path_.parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(log_path_, c.before));
    Log log;
    ASSERT_TRUE(log.Open(log_path_));
    log.Write(now, "service startup: one");
    log.Write(now, "two");
    const auto lines = Lines(log_path_);
    ASSERT_EQ(lines.size(), c.kept.size() + 2) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < c.kept.size(); ++i) EXPECT_TRUE(lines[i].ends_with(c.kept[i])) << lines[i];
    EXPECT_TRUE(HasPrefix(lines[c.kept.size()])) << lines[c.kept.size()];
    EXPECT_TRUE(lines[c.kept.size()].ends_with(" service startup: one")) << lines[c.kept.size()];
    EXPECT_TRUE(lines.back().ends_with(" two")) << lines.back();
  }

  // Cut in this run: the disk takes 10 bytes of the line, then no more.
  ASSERT_TRUE(base::WriteFileAtomic(log_path_, ""));
  Log log;
  ASSERT_TRUE(log.Open(log_path_));
  log.Write(now, "first");
  const auto size = fs::file_size(log_path_);
  {
    FileSizeLimit full(size + 10);
    log.Write(now, "cut by the full disk");
  }
  ASSERT_EQ(fs::file_size(log_path_), size + 10);
  log.Write(now, "after");
  const auto lines = Lines(log_path_);
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1].size(), 10u);
  EXPECT_TRUE(HasPrefix(lines[2]) && lines[2].ends_with(" after")) << lines[2];
}

TEST_F(FileLogTest, EchoesFirstAndAFailingEchoKeepsTheFileLine) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    Log log(pipe_fds[1]);
    ASSERT_TRUE(log.Open(log_path_));
    log.Write(std::chrono::system_clock::now(), "hello");
  }
  char buf[256] = {};
  ASSERT_GT(::read(pipe_fds[0], buf, sizeof buf - 1), 0);
  EXPECT_TRUE(std::regex_search(buf, std::regex(R"(\.\d{6} hello\n$)"))) << buf;
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // every echo write fails
  {
    Log log(read_only);
    ASSERT_TRUE(log.Open(log_path_));
    log.Write(std::chrono::system_clock::now(), "still in the file");
  }
  ::close(read_only);
  EXPECT_NE(Lines(log_path_).back().find("still in the file"), std::string::npos);
}

TEST_F(FileLogTest, OpenFailsWhenTheFolderCannotBeMade) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "state") << "a file where the folder should be";
  Log log;
  auto st = log.Open(log_path_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("not a directory"), std::string::npos) << st.error().message();
}

TEST(InteractiveSession, TermOrTerminalOnStdin) {
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_TRUE(internal::IsInteractiveSession("xterm", pipe_fds[0]));
  // A service manager gives /dev/null: a character device, but no console.
  EXPECT_FALSE(internal::IsInteractiveSession(nullptr, null_fd));
  int pty = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty >= 0 && ::grantpt(pty) == 0 && ::unlockpt(pty) == 0) {
    int tty = ::open(::ptsname(pty), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(tty, 0);
    EXPECT_TRUE(internal::IsInteractiveSession(nullptr, tty));
    ::close(tty);
  }
  if (pty >= 0) ::close(pty);
  EXPECT_FALSE(internal::IsInteractiveSession("", pipe_fds[0]));
  EXPECT_FALSE(internal::IsInteractiveSession(nullptr, -1));
  ::close(null_fd);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// The process-wide log: Init once, every later Init a no-op; lines of the facade reach the file.
TEST_F(FileLogTest, ProcessLogInitOnce) {
  EXPECT_EQ(CurrentFd(), -1);
  Sync();  // nothing before Init
  ASSERT_TRUE(Init(log_path_));
  const fs::path other = dir_ / "other" / "service.log";
  EXPECT_TRUE(Init(other));
  EXPECT_FALSE(fs::exists(other.parent_path()));
  EXPECT_GE(CurrentFd(), 0);
  base::Logf("supervisor: started {}", 1);
  base::LogLine("two\nlines\n");
  Sync();
  auto lines = Lines(log_path_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} supervisor: started 1$)")));
  EXPECT_TRUE(HasPrefix(lines[1]));
  EXPECT_EQ(lines[2], "lines");
  base::SetLogSink(nullptr);
}

}  // namespace
}  // namespace orvek::filelog
