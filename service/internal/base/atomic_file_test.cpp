#include "base/atomic_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/write_health.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace orvek::base {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static void Put(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  TempDir tmp_{"atomic"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(AtomicFileTest, ModeIsExactEvenOverAStaleTempAndUmask) {
  const fs::path target = dir_ / "config.json";
  Put(dir_ / "config.json.tmp", "stale");
  ::chmod((dir_ / "config.json.tmp").c_str(), 0644);
  mode_t old_umask = ::umask(0077);
  auto st = WriteFileAtomic(target, "{}\n", {.mode = 0600, .dot_tmp_name = true});
  ::umask(old_umask);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*ReadFile(target), "{}\n");
  EXPECT_EQ(Mode(target), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));

  // 0644 is granted even under a strict umask.
  ::umask(0077);
  st = WriteFileAtomic(dir_ / "plain.json", "x", {.mode = 0644});
  ::umask(old_umask);
  ASSERT_TRUE(st);
  EXPECT_EQ(Mode(dir_ / "plain.json"), 0644u);
}

TEST_F(AtomicFileTest, StaleTempLinksAreReplacedNotFollowed) {
  const fs::path victim = dir_ / "victim";
  Put(victim, "keep me");
  fs::create_symlink(victim, dir_ / "a.json.tmp");
  ASSERT_TRUE(WriteFileAtomic(dir_ / "a.json", "new", {.dot_tmp_name = true}));
  fs::create_hard_link(victim, dir_ / "b.json.tmp");
  ASSERT_TRUE(WriteFileAtomic(dir_ / "b.json", "new", {.dot_tmp_name = true}));
  EXPECT_EQ(*ReadFile(victim), "keep me");
  EXPECT_EQ(*ReadFile(dir_ / "a.json"), "new");
  EXPECT_EQ(*ReadFile(dir_ / "b.json"), "new");
}

// Two writers of one file that share its ".tmp" name (the live and the hourly run of a plug-in
// saving its record): each write succeeds and leaves one of the two contents whole.
TEST_F(AtomicFileTest, WritersOfOneFileThroughItsTempNameTakeTurns) {
  const fs::path target = dir_ / "runtime.json";
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex mu;
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (auto st = WriteFileAtomic(target, text, {.dot_tmp_name = true}); !st) {
        std::lock_guard lock(mu);
        if (failures++ == 0) first_failure = st.error().message();
      }
    }
  };
  std::thread one(writer, a), two(writer, b);
  one.join();
  two.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  const auto text = ReadFile(target);
  ASSERT_TRUE(text);
  EXPECT_TRUE(*text == a || *text == b) << "a mix of both";
  EXPECT_FALSE(fs::exists(dir_ / "runtime.json.tmp"));
}

TEST_F(AtomicFileTest, FailedRenamesRetryAndNeverTouchTheTarget) {
  const fs::path target = dir_ / "config.json";
  Put(target, "old content");
  int calls = 0;
  std::vector<int> waits;
  AtomicWriteOptions options{
      .mode = 0600,
      .dot_tmp_name = true,
      .rename_attempts = 8,
      .retry_wait =
          [&](int attempt) {
            waits.push_back(attempt * 25);
            return std::chrono::milliseconds(0);
          },
      .rename_fn =
          [&](const char*, const char*) {
            ++calls;
            return EBUSY;
          },
  };
  auto st = WriteFileAtomic(target, "new content", options);
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 8);
  EXPECT_EQ(waits, (std::vector<int>{25, 50, 75, 100, 125, 150, 175, 200}));
  EXPECT_EQ(st.error().message(), "replace " + target.string() + ": rename " + target.string() + ".tmp " +
                                      target.string() + ": device or resource busy");
  EXPECT_EQ(*ReadFile(target), "old content");
  EXPECT_EQ(*ReadFile(dir_ / "config.json.tmp"), "new content");  // kept: the new content survives

  // A unique temp file is cleaned up instead; a rename that succeeds on a later attempt wins.
  calls = 0;
  options.dot_tmp_name = false;
  options.rename_fn = [&](const char* from, const char* to) {
    return ++calls < 3 ? EBUSY : (::rename(from, to) == 0 ? 0 : errno);
  };
  ASSERT_TRUE(WriteFileAtomic(dir_ / "other.json", "v2", options));
  EXPECT_EQ(calls, 3);
  options.rename_fn = [](const char*, const char*) { return EBUSY; };
  ASSERT_FALSE(WriteFileAtomic(dir_ / "other.json", "v3", options));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 3);  // config.json, config.json.tmp, other.json
}

TEST_F(AtomicFileTest, ErrorsNameTheFile) {
  auto missing = ReadFile(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().message(), "open " + (dir_ / "nope").string() + ": no such file or directory");

  auto st = WriteFileAtomic(dir_ / "no-such-dir" / "x.json", "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kNotFound));
}

// Writes below the watched folder tell whether it takes writes: a failure stands, named by its
// write and not by the clean-up of a temporary file, until a later write there succeeds; writes
// elsewhere, and a content source that fails by itself, say nothing about the folder.
TEST_F(AtomicFileTest, WritesBelowTheWatchedFolderTellWhetherItTakesWrites) {
  struct Unwatch {
    ~Unwatch() { WatchWritesBelow({}); }
  } unwatch;
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  Put(data / "file", "x");
  WatchWritesBelow(data);
  EXPECT_FALSE(WriteFailure());

  const fs::path blocked = data / "file" / "plan.json";  // its folder is a file
  auto st = WriteFileAtomic(blocked, "x");
  ASSERT_FALSE(st);
  const std::string message = st.error().message();
  EXPECT_TRUE(message.starts_with("write " + blocked.string() + ": open " + blocked.string() + ".tmp-")) << message;
  EXPECT_TRUE(message.ends_with(": not a directory")) << message;
  ASSERT_TRUE(WriteFailure());
  EXPECT_EQ(WriteFailure()->message(), message);

  ASSERT_TRUE(WriteFileAtomic(dir_ / "data-beside.json", "x"));
  auto unmade = WriteFileAtomicWith(data / "a.json",
                                    [](const TextSink&) -> Status { return std::unexpected(Error("no content")); });
  ASSERT_FALSE(unmade);
  EXPECT_EQ(unmade.error().message(), "no content");
  ASSERT_TRUE(WriteFailure());
  EXPECT_EQ(WriteFailure()->message(), message);

  ASSERT_TRUE(WriteFileAtomic(data / "a.json", "x"));
  EXPECT_FALSE(WriteFailure());
  NoteWrite(data / "deep" / "b.json", std::unexpected(Error("disk full")));
  EXPECT_EQ(WriteFailure()->message(), "disk full");
  WatchWritesBelow({});
  EXPECT_FALSE(WriteFailure());
  ASSERT_FALSE(WriteFileAtomic(blocked, "x"));
  EXPECT_FALSE(WriteFailure()) << "nothing is watched";
}

TEST_F(AtomicFileTest, OnlyTempFilesOfEndedWritersAreRemoved) {
  const pid_t child = EndedProcessId();
  ASSERT_GT(child, 0);
  const std::string ended = std::to_string(child), self = std::to_string(::getpid());

  fs::create_directories(dir_ / "state" / "deep");
  const fs::path gone[] = {dir_ / ("config.json.tmp-" + ended + "-0"),
                           dir_ / "state" / "deep" / ("plan.json.tmp-" + ended + "-12")};
  const fs::path kept[] = {
      dir_ / "state" / ("plan.json.tmp-" + self + "-1"),  // this process may still be writing it
      dir_ / "state" / "cursors.json.tmp-1-4",            // pid 1 runs
      dir_ / "config.json.tmp",                           // the failed save's content, kept on purpose
      dir_ / "state" / ("clip.tmp-x" + ended + "-1"),
      dir_ / "state" / "plan.json",
  };
  for (const auto& p : gone) Put(p, "x");
  for (const auto& p : kept) Put(p, "x");
  fs::create_symlink(dir_ / "state", dir_ / "link");

  EXPECT_EQ(RemoveAtomicWriteLeftovers(dir_), 2);
  for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(RemoveAtomicWriteLeftovers(dir_ / "missing"), 0);
}

}  // namespace
}  // namespace orvek::base
