#include "schedule/schedule.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "showschedule/named_zone_for_test.h"
#include "telemetry/testing.h"

namespace orvek::schedule {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const showschedule::testing::NamedZone& Berlin() {
  static const showschedule::testing::NamedZone zone("Europe/Berlin");
  return zone;
}

TEST(NormalizeHMTest, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"7:05", "07:05"},
      {"07:05", "07:05"},
      {" 23:59:59 ", "23:59"},
      {"24:00", ""},
      {"7:5", ""},
      {"", ""},
      {"   ", ""},
      {"12:60", ""},
      {"2024-01-02T06:45:00+03:00", "06:45"},
      {"2024-01-02T06:45:00Z", "06:45"},
      {"2024-01-02T06:45:00-05:00", "06:45"},
      {"T6:45", "06:45"},
      {"08:30 and more", "08:30"},
      {"123:45", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeHM(c.in), c.want) << c.in;
}

TEST(WithinPlayingHoursTest, PlainCheck) {
  const auto at = [](int h, int m) { return Berlin().At(2024, 5, 15, h, m); };
  struct {
    const char* start;
    const char* end;
    int h, m;
    bool want;
  } cases[] = {
      {"08:00", "20:00", 8, 0, true},    {"08:00", "20:00", 7, 59, false}, {"08:00", "20:00", 20, 0, false},
      {"8:0", "20:00", 8, 0, true},      {"8:0", "20:00", 7, 0, false},    {"+8:00", "20:00", 7, 0, false},
      {"08:00:00", "20:00", 3, 0, true},                                   // three parts: unreadable, open
      {"-1:00", "20:00", 3, 0, true},    {"08:00", "24:00", 23, 0, true},  // 24:00 unreadable here
      {"22:00", "02:00", 23, 0, false},  {"", "20:00", 3, 0, true},        {"08:00", " ", 3, 0, true},
      {"0x8:00", "20:00", 3, 0, true},   {"--8:00", "20:00", 3, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schedule::WithinPlayingHours(c.start, c.end, at(c.h, c.m), Berlin()), c.want)
        << c.start << "-" << c.end << " at " << c.h << ":" << c.m;
  }
  EXPECT_TRUE(Configured(" 1", "2 "));
  EXPECT_FALSE(Configured("1", "\t"));
}

// Transitions as the runner's subscribers see them, and the runner's start from stored files.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    fs::create_directories(root_ / "state");
    clock_.SetWall(Berlin().At(2024, 5, 15, 3, 0));
  }
  ~RunnerTest() override {
    if (loop_.joinable()) {
      cancel_();
      loop_.join();
    }
  }

  // The runner lives in the fixture so that it outlives the loop.
  Runner* Make() {
    runner_ =
        NewRunner({.clock = &clock_, .zone = &Berlin(), .emit = [](std::string_view, std::string_view) {}});
    runner_->SubscribeTransition([this](const Transition& t) {
      std::lock_guard lock(mu_);
      got_.push_back(t);
      cv_.notify_all();
    });
    return runner_.get();
  }
  void StartLoop(Runner& runner) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    loop_ = std::thread([&runner, ctx] { runner.RunLoop(ctx); });
  }
  std::vector<Transition> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  bool WaitGot(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
  }

  telemetry::testing::DataRoot data_root_{"schedule"};
  const fs::path root_ = data_root_.dir();
  base::FakeClock clock_;
  std::unique_ptr<Runner> runner_;
  base::CancelFunc cancel_;
  std::thread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Transition> got_;
};

TEST_F(RunnerTest, StartsFromTheLastKnownGraphAndReordersTransitionFields) {
  ASSERT_TRUE(showschedule::SaveGraph(
      showschedule::Graph{.slots = {showschedule::Slot{
                              .id = "s", .playlist_id = "P", .start_time = "02:00", .end_time = "04:00"}}}));
  Runner* runner = Make();
  EXPECT_FALSE(runner->PlaybackActive());  // nothing is applied before the first reconcile
  runner->ReconcileNow("startup");
  EXPECT_THAT(Got(), ElementsAre(Transition{true, "P 02:00\u201304:00", "startup", "P"}));
  EXPECT_EQ(runner->ActivePlaylistID(), "P");
}

TEST_F(RunnerTest, LocalModeStartsWithTheStoredPlayingHours) {
  ASSERT_TRUE(config::Save(config::File{.mode = "local", .start_time = "21:30", .end_time = "22:00"}));
  Runner* runner = Make();  // 03:00, and no refresher: the hours come with the stored mode
  runner->ReconcileNow("startup");
  EXPECT_FALSE(runner->PlaybackActive());
  EXPECT_EQ(runner->Label(), "");
  EXPECT_THAT(Got(), IsEmpty());
}

TEST_F(RunnerTest, SwitchingLocalModeOffEndsLocalPlaybackWithoutARestart) {
  ASSERT_TRUE(config::Save(config::File{.mode = "local", .start_time = "02:00", .end_time = "04:00"}));
  Runner* runner = Make();
  // What the service binds as the refresher: the stored mode and hours decide local playback.
  runner->SetGraphRefresher([runner](const base::Context&) -> base::Status {
    auto cfg = config::Load();
    if (!cfg) return std::unexpected(cfg.error());
    runner->SetLocalMode(config::IsLocal(*cfg), {cfg->start_time, cfg->end_time});
    return {};
  });
  EXPECT_FALSE(runner->PlaybackActive());  // nothing is applied before the first reconcile
  runner->ReconcileNow("startup");
  EXPECT_EQ(runner->Label(), "local");
  EXPECT_THAT(Got(), ElementsAre(Transition{true, "local", "startup", ""}));
  {
    std::lock_guard lock(mu_);
    got_.clear();
  }

  StartLoop(*runner);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  ASSERT_TRUE(config::Update([](config::File& f) -> base::Status {
    f.mode.clear();
    return {};
  }));
  runner->NotifyConfigChanged();
  ASSERT_TRUE(WaitGot(1));
  EXPECT_THAT(Got(), ElementsAre(Transition{false, "", "config", ""}));
  EXPECT_FALSE(runner->PlaybackActive());
}

TEST_F(RunnerTest, ApplyGraphInstallsAndSaves) {
  Runner* runner = Make();
  runner->ApplyGraph(showschedule::GraphFromAPISlots({{.id = "a", .playlist_id = "P"}}));
  EXPECT_TRUE(fs::exists(root_ / "state" / "show-schedule.json"));
  runner->ReconcileNow("sync-playlist");
  EXPECT_EQ(runner->ActivePlaylistID(), "P");
  EXPECT_THAT(Got(), ElementsAre(Transition{true, "P", "sync-playlist", "P"}));
}

}  // namespace
}  // namespace orvek::schedule
