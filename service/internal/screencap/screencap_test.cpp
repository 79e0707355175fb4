#include "screencap/screencap.h"

#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "support/temp_dir.h"
#include "usersession/fake_session.h"
#include "usersession/session.h"

namespace orvek::screencap {
namespace {

namespace fs = std::filesystem;
using usersession::testing::FakeRunner;

std::vector<std::string> Captures(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.rfind("screen-capture-", 0) == 0) out.push_back(name);
  }
  return out;
}

TEST(PrimaryJPEG, CapturesTheSessionsScreenUnderXvfb) {
  usersession::testing::Xvfb xvfb;
  auto started = xvfb.Start(1280, 720);
  ASSERT_TRUE(started) << started.error().message();
  auto source = usersession::testing::OwnEnvironmentWithDisplay(xvfb.display());
  auto runner = usersession::NewRunner(source);
  TempDir dir{"screencap"};
  Capturer cap({.state_dir = [&]() -> base::Result<fs::path> { return dir.path(); },
                .helper = ORVEK_X11CTL,
                .runner = runner.get()});

  auto jpeg = cap.PrimaryJPEG();
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_GE(jpeg->size(), 1024u);
  tjhandle tj = tjInitDecompress();
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(),
                                &width, &height, &subsamp, &colorspace),
            0);
  tjDestroy(tj);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 720);
  EXPECT_TRUE(Captures(dir.path()).empty()) << "no output file left behind";
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "capture-primary.sh").c_str(), &st), 0) << "the script stays";
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // No X server in the session: the helper's own exit code comes back as the error.
  auto gone = usersession::testing::OwnEnvironmentWithDisplay(":65000");
  auto gone_runner = usersession::NewRunner(gone);
  Capturer no_server({.state_dir = [&]() -> base::Result<fs::path> { return dir.path(); },
                      .helper = ORVEK_X11CTL,
                      .runner = gone_runner.get()});
  auto failed = no_server.PrimaryJPEG();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "capture script exit 2");
  EXPECT_TRUE(Captures(dir.path()).empty());
}

TEST(PrimaryJPEG, ACaptureThatRunsTooLongIsEndedAndLeavesNoFile) {
  TempDir dir{"screencap"};
  const auto slow = dir.path() / "slow-helper";
  ASSERT_TRUE(base::WriteFileAtomic(slow, "#!/bin/sh\nprintf 'partial'\nexec sleep 60\n", {.mode = 0755}));
  auto source = usersession::testing::OwnEnvironmentWithDisplay(":65000");
  auto runner = usersession::NewRunner(source);
  Capturer cap({.state_dir = [&]() -> base::Result<fs::path> { return dir.path(); },
                .helper = slow,
                .runner = runner.get(),
                .timeout = std::chrono::seconds(1)});
  auto jpeg = cap.PrimaryJPEG();
  ASSERT_FALSE(jpeg);
  EXPECT_EQ(jpeg.error().message(), "process timed out after 1s");
  EXPECT_TRUE(Captures(dir.path()).empty());
}

TEST(PrimaryJPEG, OutcomesOfTheScript) {
  struct Case {
    const char* name;
    std::size_t bytes_written;
    base::Result<std::uint32_t> answer;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"good picture", 4096, 0u, nullptr},
      {"just large enough", 1024, 0u, nullptr},
      {"too small", 500, 0u, "capture output too small (500 bytes)"},
      {"empty", 0, 0u, "capture output too small (0 bytes)"},
      {"script failed", 4096, 2u, "capture script exit 2"},
      {"timed out", 100, std::unexpected(base::Error("process timed out after 30s")),
       "process timed out after 30s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir{"screencap"};
    base::FakeClock clock;
    FakeRunner runner;
    runner.on_wait = [&](const usersession::Command& cmd, std::chrono::nanoseconds) {
      std::ofstream(cmd.stdout_path, std::ios::binary) << std::string(c.bytes_written, 'x');
      return c.answer;
    };
    Capturer cap({.state_dir = [&]() -> base::Result<fs::path> { return dir.path(); },
                  .helper = "/opt/Orvek Player/service/orvek-player-x11ctl",
                  .runner = &runner,
                  .clock = &clock});
    auto jpeg = cap.PrimaryJPEG();
    if (c.error) {
      ASSERT_FALSE(jpeg);
      EXPECT_EQ(jpeg.error().message(), c.error);
    } else {
      ASSERT_TRUE(jpeg) << jpeg.error().message();
      EXPECT_EQ(jpeg->size(), c.bytes_written);
    }
    EXPECT_TRUE(Captures(dir.path()).empty());

    const auto calls = runner.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].waited);
    EXPECT_EQ(calls[0].timeout, std::chrono::seconds(30));
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
    EXPECT_EQ(calls[0].stdout_path, dir.path() / ("screen-capture-" + std::to_string(ns) + ".jpg"));
    EXPECT_THAT(calls[0].stdin_text,
                ::testing::HasSubstr("exec '/opt/Orvek Player/service/orvek-player-x11ctl' capture\n"));
  }
}

TEST(PrimaryJPEG, UsesTheDataLayoutsStateFolderByDefault) {
  TempDir dir{"screencap"};
  ::setenv("ORVEK_PLAYER_DATA", (dir.path() / "data").c_str(), 1);
  FakeRunner runner;
  runner.on_wait = [](const usersession::Command& cmd, std::chrono::nanoseconds) {
    std::ofstream(cmd.stdout_path, std::ios::binary) << std::string(2048, 'x');
    return base::Result<std::uint32_t>(0u);
  };
  Capturer cap({.runner = &runner});
  auto jpeg = cap.PrimaryJPEG();
  ::unsetenv("ORVEK_PLAYER_DATA");
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  ASSERT_EQ(runner.CallCount(), 1u);
  EXPECT_EQ(runner.Calls()[0].stdout_path.parent_path(), dir.path() / "data" / "state");
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "state" / "capture-primary.sh"));
}

TEST(PrimaryJPEG, FolderFailureIsReturnedBeforeAnythingRuns) {
  FakeRunner runner;
  Capturer cap({.state_dir = []() -> base::Result<fs::path> {
                  return std::unexpected(base::Error("mkdir /x/state: permission denied"));
                },
                .runner = &runner});
  auto jpeg = cap.PrimaryJPEG();
  ASSERT_FALSE(jpeg);
  EXPECT_EQ(jpeg.error().message(), "mkdir /x/state: permission denied");
  EXPECT_EQ(runner.CallCount(), 0u);
}

}  // namespace
}  // namespace orvek::screencap
