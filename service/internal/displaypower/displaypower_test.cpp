#include "displaypower/displaypower.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "support/temp_dir.h"
#include "usersession/fake_session.h"
#include "usersession/session.h"

namespace orvek::displaypower {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using usersession::testing::FakeRunner;

class SwitchTest : public ::testing::Test {
 protected:
  Options MakeOptions() {
    return Options{.state_dir = [this]() -> base::Result<fs::path> { return dir_.path(); },
                   .helper = ORVEK_X11CTL,
                   .runner = &runner_,
                   .clock = &clock_};
  }
  // Which helper command each started script runs ("monitor-on" / "monitor-off").
  std::vector<std::string> Started() {
    std::vector<std::string> out;
    for (const auto& call : runner_.Calls()) {
      EXPECT_EQ(call.argv, (std::vector<std::string>{"/bin/sh", "-s"}));
      out.push_back(call.stdin_text.find("monitor-on") != std::string::npos ? "on" : "off");
    }
    return out;
  }

  TempDir dir_{"displaypower"};
  FakeRunner runner_;
  base::FakeClock clock_;
};

TEST_F(SwitchTest, TurnOnWithinTheDelayDropsThePendingOff) {
  Switch sw(MakeOptions());
  int after_calls = 0;
  sw.ScheduleOff([&] { ++after_calls; });
  clock_.Advance(std::chrono::milliseconds(3400));
  EXPECT_TRUE(sw.TurnOn());
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(Started(), (std::vector<std::string>{"on"}));
  EXPECT_EQ(after_calls, 0);
}

TEST_F(SwitchTest, ALaterScheduleOffReplacesTheEarlierOne) {
  Switch sw(MakeOptions());
  std::vector<int> after;
  sw.ScheduleOff([&] { after.push_back(1); });
  clock_.Advance(std::chrono::seconds(2));
  sw.ScheduleOff([&] { after.push_back(2); });
  clock_.Advance(std::chrono::milliseconds(3499));
  EXPECT_TRUE(Started().empty()) << "3.5 s after the second call, not the first";
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(Started(), (std::vector<std::string>{"off"}));
  EXPECT_EQ(after, (std::vector<int>{2}));
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(runner_.CallCount(), 1u);
}

TEST_F(SwitchTest, ScriptsAreRewrittenBeforeEveryUseAndCallTheHelper) {
  Switch sw(MakeOptions());
  const auto on = dir_.path() / "display-on.sh";
  ASSERT_TRUE(sw.TurnOn());
  const auto first = base::ReadFile(on);
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, HasSubstr(std::string("exec '") + ORVEK_X11CTL + "' monitor-on\n"));
  struct stat st {};
  ASSERT_EQ(::stat(on.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(base::WriteFileAtomic(on, "tampered\n"));
  ASSERT_TRUE(sw.TurnOn());
  EXPECT_EQ(*base::ReadFile(on), *first);
  EXPECT_EQ(runner_.Calls().back().stdin_text, *first) << "the script runs as written";

  sw.ScheduleOff(nullptr);
  clock_.Advance(std::chrono::milliseconds(3500));
  const auto off = base::ReadFile(dir_.path() / "display-off.sh");
  ASSERT_TRUE(off);
  EXPECT_THAT(*off, HasSubstr("' monitor-off\n"));
}

TEST_F(SwitchTest, FailuresGiveFalseAndNoAfter) {
  struct Case {
    const char* name;
    bool folder_ok;
    const char* helper;
    bool start_ok;
  };
  const Case cases[] = {
      {"data folders can't be made", false, ORVEK_X11CTL, true},
      {"helper missing", true, "/nonexistent/orvek-player-x11ctl", true},
      {"start fails", true, ORVEK_X11CTL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    if (!c.start_ok)
      runner.on_start = [](const auto&) {
        return base::Status(std::unexpected(base::Error("no active console session")));
      };
    Options options = MakeOptions();
    options.runner = &runner;
    options.helper = c.helper;
    if (!c.folder_ok)
      options.state_dir = []() -> base::Result<fs::path> {
        return std::unexpected(base::Error("mkdir x: denied"));
      };
    Switch sw(options);
    EXPECT_FALSE(sw.TurnOn());
    bool after = false;
    sw.ScheduleOff([&] { after = true; });
    clock_.Advance(std::chrono::seconds(4));
    EXPECT_FALSE(after);
  }
}

TEST_F(SwitchTest, ScriptsGoToTheDataLayoutsStateFolderByDefault) {
  ::setenv("ORVEK_PLAYER_DATA", (dir_.path() / "data").c_str(), 1);
  Options options = MakeOptions();
  options.state_dir = nullptr;
  Switch sw(options);
  EXPECT_TRUE(sw.TurnOn());
  ::unsetenv("ORVEK_PLAYER_DATA");
  EXPECT_TRUE(fs::exists(dir_.path() / "data" / "state" / "display-on.sh"));
}

TEST_F(SwitchTest, DestroyedSwitchNeverRunsItsPendingOff) {
  bool after = false;
  {
    Switch sw(MakeOptions());
    sw.ScheduleOff([&] { after = true; });
  }
  clock_.Advance(std::chrono::seconds(4));
  EXPECT_FALSE(after);
  EXPECT_EQ(runner_.CallCount(), 0u);
}

// The real path: the scripts run in the session (here the service's own environment on a private
// X server) and the helper asks that server for DPMS. Xvfb has no DPMS, so the helper ends with its
// "no DPMS" code; the switch only sees that the script started.
class SwitchOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = xvfb_.Start(640, 480);
    ASSERT_TRUE(st) << st.error().message();
    source_ = usersession::testing::OwnEnvironmentWithDisplay(xvfb_.display());
    runner_ = usersession::NewRunner(source_);
  }

  usersession::testing::Xvfb xvfb_;
  usersession::testing::FakeSessionSource source_;
  std::unique_ptr<usersession::Runner> runner_;
  TempDir dir_{"displaypower"};
  base::FakeClock clock_;
};

TEST_F(SwitchOnXvfb, RequestsReachTheSessionsXServer) {
  Switch sw({.state_dir = [this]() -> base::Result<fs::path> { return dir_.path(); },
             .helper = ORVEK_X11CTL,
             .runner = runner_.get(),
             .clock = &clock_});
  EXPECT_TRUE(sw.TurnOn());
  std::atomic<bool> after{false};
  sw.ScheduleOff([&] { after = true; });
  clock_.Advance(std::chrono::milliseconds(3500));
  EXPECT_TRUE(after) << "the off script was started";

  // What the started scripts did, run again and waited for: the server was reached and said it
  // has no DPMS (exit 3); with no server at all the helper says so with exit 2.
  for (const char* name : {"display-on.sh", "display-off.sh"}) {
    SCOPED_TRACE(name);
    auto code = runner_->RunCommandLineWait({.argv = {"/bin/sh", "-s"}, .stdin_path = dir_.path() / name},
                                            std::chrono::seconds(30));
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, 3u);
  }
  auto gone = usersession::testing::OwnEnvironmentWithDisplay(":65000");
  auto runner = usersession::NewRunner(gone);
  auto code = runner->RunCommandLineWait(
      {.argv = {"/bin/sh", "-s"}, .stdin_path = dir_.path() / "display-on.sh"}, std::chrono::seconds(30));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 2u);
}

}  // namespace
}  // namespace orvek::displaypower
